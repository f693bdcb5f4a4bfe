#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <system_error>

namespace quorvelin {

// Waits until the socket has bytes (or its end, or an error) to read. Bytes already queued answer
// at once: a wait through the event loop costs two system calls more than asking. A socket whose
// last read took less than it asked for (drained) has none: asking would only cost a call. The
// wait loses no bytes that come meanwhile: it asks the kernel afresh whether the socket is ready.
asio::awaitable<std::error_code> waitSocketReadable(asio::ip::tcp::socket& socket, bool drained);

}  // namespace quorvelin
