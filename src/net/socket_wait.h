#pragma once

#include <asio/ip/tcp.hpp>

namespace quorvelin {

// Whether the socket has bytes queued, so that a wait for readability can be skipped: a wait
// through the event loop costs two system calls more than asking. A socket whose last read took
// less than it asked for (drained) has none, and asking would only cost a call. A wait that
// follows loses no bytes that come meanwhile: Asio asks the kernel afresh whether the socket is
// ready.
bool bytesQueued(asio::ip::tcp::socket& socket, bool drained);

}  // namespace quorvelin
