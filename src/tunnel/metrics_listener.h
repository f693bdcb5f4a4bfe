#pragma once

#include <cstdint>
#include <string>

#include "tunnel/listeners.h"

namespace quorvelin {

// Serves the metrics in the Prometheus text format on GET /metrics, from the listening socket
// in `slot`, on a thread of its own at a lower scheduling priority than the workers': scrapes,
// slow or many, never take a worker's turn. One request per connection, at most 4 KiB of it
// within 5 seconds, at most 8 connections at once; any other request is answered with its
// HTTP error. A slot without a socket is reported as a warning, and the tunnels go on.
// `address` is the configured one, for the warning.
void serveMetrics(ListenerSlot slot, const std::string& address, uint64_t workers);

}  // namespace quorvelin
