#include "net/accept.h"

#include <sys/epoll.h>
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

std::error_code wakeOneWorker(tcp::acceptor& acceptor) {
  using Reactor = asio::detail::reactor;
  auto& implementation = socketInternals(acceptor);
  Reactor::per_descriptor_data registration = implementation.reactor_data_;
  if (!registration) return asio::error::bad_descriptor;
  auto& reactor =
      asio::use_service<Reactor>(asio::query(acceptor.get_executor(), asio::execution::context));
  const int loop = epollDescriptor(reactor);
  const int listener = implementation.socket_;
  // The flag is taken only as the descriptor is added. Asio keeps its own record of the events
  // registered: the listener is never waited on for writing, so Asio never modifies this
  // registration, which the kernel would refuse.
  epoll_event exclusive{};
  exclusive.events = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;
  exclusive.data.ptr = registration;
  if (::epoll_ctl(loop, EPOLL_CTL_DEL, listener, nullptr) != 0) return systemError(errno);
  if (::epoll_ctl(loop, EPOLL_CTL_ADD, listener, &exclusive) == 0) return {};
  const int error = errno;
  epoll_event shared{};
  shared.events = registeredEvents(registration);
  shared.data.ptr = registration;
  if (::epoll_ctl(loop, EPOLL_CTL_ADD, listener, &shared) != 0) {
    // Unregistered, the listener's waits would never end: Asio refuses them instead, and the
    // accept loop reports the failure.
    registeredEvents(registration) = 0;
  }
  return systemError(error);
}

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
