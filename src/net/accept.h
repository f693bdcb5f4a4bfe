#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <system_error>
#include <utility>

namespace quorvelin {

// Takes the next connection from the listening socket, waiting for one where none is queued, as
// Asio's async_accept does. The socket comes non-blocking and closed on exec from accept4
// itself, so that neither costs a system call of its own. A client that left while queued is
// passed over; a closed listener ends the wait with operation_aborted.
asio::awaitable<std::pair<std::error_code, asio::ip::tcp::socket>> acceptNext(
    asio::ip::tcp::acceptor& acceptor);

// Registers the listening socket with its worker's event loop so that a new connection wakes one
// of the workers waiting on their handles of the socket, not every one of them. Where the kernel
// cannot, the registration stays as it was and every waiting worker wakes, as before.
std::error_code wakeOneWorker(asio::ip::tcp::acceptor& acceptor);

}  // namespace quorvelin
