#include "net/accept.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <tuple>

#include "net/readiness.h"

namespace quorvelin {

namespace {

using asio::ip::tcp;

// What Asio's accept passes over too: the client left before its connection was taken.
bool clientLeft(int error) { return error == ECONNABORTED || error == EPROTO; }

std::error_code systemError(int error) { return {error, std::system_category()}; }

}  // namespace

asio::awaitable<std::pair<std::error_code, tcp::socket>> acceptNext(tcp::acceptor& acceptor) {
  tcp::socket socket(acceptor.get_executor());
  // The accept must never block the worker: once per listener.
  if (!acceptor.non_blocking()) {
    std::error_code ec;
    acceptor.non_blocking(true, ec);
    if (ec) co_return std::pair{ec, std::move(socket)};
  }
  for (;;) {
    const int fd =
        ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      std::error_code ec;
      socket.assign(socketInternals(acceptor).protocol_, fd, ec);
      if (ec) {
        ::close(fd);
        co_return std::pair{ec, std::move(socket)};
      }
      // Asio sets the mode itself (an ioctl) unless its flags say it is set already.
      socketInternals(socket).state_ |= asio::detail::socket_ops::non_blocking;
      co_return std::pair{std::error_code(), std::move(socket)};
    }
    const int error = errno;
    if (error == EINTR || clientLeft(error)) continue;
    if (error != EAGAIN) co_return std::pair{systemError(error), std::move(socket)};
    // The queue is empty: only a new connection raises the next edge.
    auto [waitError] = co_await readyAgain(acceptor, asio::socket_base::wait_read, true,
                                           asio::experimental::as_tuple(asio::use_awaitable));
    if (waitError) co_return std::pair{waitError, std::move(socket)};
  }
}

}  // namespace quorvelin
