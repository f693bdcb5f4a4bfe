#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>

namespace quorvelin {

// Relays between two plain TCP sockets on their worker, with the ends of pipeAndClose. Each
// direction splices its bytes through a pipe inside the kernel, or copies them where no pipe can
// be had or the kernel refuses to splice. An idle relay is one allocation and a readiness wait
// per direction: no coroutine frame, no pipe, no buffer.
// With an idle limit, both sockets close once no byte has moved either way for that long.
void relayPlain(asio::ip::tcp::socket client, asio::ip::tcp::socket backend,
                std::chrono::seconds idleLimit);

}  // namespace quorvelin
