#include "net/accept.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <tuple>

#include "net/as_tuple.h"
#include "net/readiness.h"

namespace quorvelin {

namespace {

using asio::ip::tcp;

// What Asio's accept passes over too: the client left before its connection was taken.
bool clientLeft(int error) { return error == ECONNABORTED || error == EPROTO; }

std::error_code systemError(int error) { return {error, std::system_category()}; }

// The protocol the listening socket was opened with, for the sockets it accepts.
tcp protocolOf(tcp::acceptor& acceptor) {
#if QUORVELIN_ASIO_INTERNALS
  return socketInternals(acceptor).protocol_;
#else
  std::error_code ignored;
  return acceptor.local_endpoint(ignored).protocol();
#endif
}

}  // namespace

#if QUORVELIN_ASIO_INTERNALS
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
#else
// Without Asio's registration at hand, every waiting worker wakes.
std::error_code wakeOneWorker(tcp::acceptor&) { return systemError(ENOTSUP); }
#endif

AcceptTurns::AcceptTurns(std::vector<asio::any_io_executor> executors) {
  seats_.reserve(executors.size());
  for (asio::any_io_executor& executor : executors) seats_.push_back({std::move(executor)});
}

void AcceptTurns::join(size_t seat, tcp::acceptor& handle) { seats_.at(seat).handle = &handle; }

void AcceptTurns::leave(size_t seat) { seats_.at(seat).handle = nullptr; }

void AcceptTurns::callOthers(size_t from) {
  for (size_t seat = 0; seat < seats_.size(); ++seat) {
    if (seat == from) continue;
    asio::post(seats_[seat].executor, [turns = shared_from_this(), seat] {
      // Gone where that worker's loop stopped accepting; busy, it looks at the queue anyway.
      if (tcp::acceptor* handle = turns->seats_[seat].handle) {
        std::error_code ignored;
        handle->cancel(ignored);
      }
    });
  }
}

asio::awaitable<Accepted> acceptNext(tcp::acceptor& acceptor) {
  Accepted accepted{{}, tcp::socket(acceptor.get_executor())};
  // The accept must never block the worker: once per listener.
  if (!acceptor.non_blocking()) {
    acceptor.non_blocking(true, accepted.error);
    if (accepted.error) co_return accepted;
  }
  for (;;) {
    const int fd =
        ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      accepted.socket.assign(protocolOf(acceptor), fd, accepted.error);
      if (accepted.error) {
        ::close(fd);
        co_return accepted;
      }
#if QUORVELIN_ASIO_INTERNALS
      // Asio sets the mode itself (an ioctl) unless its flags say it is set already. And it takes
      // an assigned descriptor for a possible duplicate, which it takes out of the event loop by
      // hand when it closes (an epoll_ctl call); this one is the kernel's own, and closing it is
      // enough.
      auto& state = socketInternals(accepted.socket).state_;
      state |= asio::detail::socket_ops::non_blocking;
      state &= ~asio::detail::socket_ops::possible_dup;
#endif
      co_return accepted;
    }
    const int error = errno;
    if (error == EINTR || clientLeft(error)) continue;
    if (error != EAGAIN) {
      accepted.error = systemError(error);
      co_return accepted;
    }
    // The queue is empty: only a new connection raises the next edge.
    accepted.waited = true;
    auto [waitError] =
        co_await nextReadiness(acceptor, asio::socket_base::wait_read, true, kAsTuple);
    // Cancelled with the listener open: another worker calls this one to the queue.
    if (waitError == asio::error::operation_aborted && acceptor.is_open()) continue;
    if (waitError) {
      accepted.error = waitError;
      co_return accepted;
    }
  }
}

}  // namespace quorvelin
