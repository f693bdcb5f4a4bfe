#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>

#include "tunnel/relay.h"

namespace quorvelin {

// Relays between two plain TCP sockets on their worker, with the ends of pipeAndClose. Each
// direction splices its bytes through a pipe inside the kernel, or copies them where no pipe can
// be had or the kernel refuses to splice. An idle relay is one allocation and a readiness wait
// per direction: no coroutine frame, no pipe, no buffer.
// With the options of pipeAndClose.
void relayPlain(asio::ip::tcp::socket client, asio::ip::tcp::socket backend, RelayOptions options);

}  // namespace quorvelin
