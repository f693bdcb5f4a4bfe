#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>

#include "metrics/counters.h"
#include "tunnel/plan.h"

namespace quorvelin {

// The life of one accepted connection, stage by stage: the client's addresses (a PROXY header
// where the tunnel takes one), the TLS handshake behind a TLS listener, the dial, then the
// relay, which outlives this task. `slot` is the connection's place under the tunnel's limit;
// `counters` are this worker's counts of the tunnel, if metrics are on.
asio::awaitable<void> serveConnection(asio::ip::tcp::socket accepted,
                                      std::shared_ptr<const TunnelShare> share,
                                      std::shared_ptr<void> slot, TunnelCounters* counters);

}  // namespace quorvelin
