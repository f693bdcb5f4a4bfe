#pragma once

// The one place that reaches into Asio's private members and its detail namespace: a socket's
// registration with its event loop, the loop's epoll instance, and a wait of the loop's own
// kind. Written for Asio 1.22 and 1.30 (Debian 12 and 13) on their epoll loop, and compiled only
// there: elsewhere, or in a build that asks for it (QUORVELIN_ASIO_PUBLIC_ONLY, which the tests
// run too), QUORVELIN_ASIO_INTERNALS is 0 and the callers take Asio's public API, which behaves
// the same at the cost of a system call or two.

#include <asio/ip/tcp.hpp>
#include <asio/version.hpp>

#if (ASIO_VERSION / 100 == 1022 || ASIO_VERSION / 100 == 1030) && defined(ASIO_HAS_EPOLL) && \
    !defined(ASIO_HAS_IO_URING_AS_DEFAULT) && !defined(ASIO_DISABLE_EPOLL) &&                \
    !defined(QUORVELIN_ASIO_PUBLIC_ONLY)
#define QUORVELIN_ASIO_INTERNALS 1
#else
#define QUORVELIN_ASIO_INTERNALS 0
#endif

namespace quorvelin {

// Whether this build reaches into Asio's internals.
inline constexpr bool kReachesAsioInternals = QUORVELIN_ASIO_INTERNALS;

}  // namespace quorvelin

#if QUORVELIN_ASIO_INTERNALS

#include <asio/associated_cancellation_slot.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/query.hpp>
#include <cstdint>
#include <system_error>
#include <utility>

// After the socket's own headers, which define what these rely on.
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>

namespace quorvelin {

// A wait for a socket's next readiness that keeps the socket's one registration with the event
// loop. Asio's async_wait re-registers the descriptor on every wait (an epoll_ctl call): it
// cannot know whether the socket became ready before the wait, and the registration is
// edge-triggered. A caller that has just found the socket empty (a read that got EAGAIN) or full
// (a write that got EAGAIN) knows better: whatever comes next raises a new edge. A read that got
// less than it asked for is not enough: the peer's end of stream, or the bytes behind an urgent
// one, may still be queued, with no edge to come. Without `justFound` the kernel is asked afresh,
// as async_wait asks it; the wait then differs from Asio's only in its operation, which holds no
// copy of the executor and no work guard: a pending wait of an idle relay costs half the memory.
//
// Only for such a caller, on the socket's own worker thread. The handler gets an empty code, or
// operation_aborted when the socket closes first or the slot is cancelled; it is dropped unrun
// when the loop is torn down.
template <typename Socket, typename Handler>
void whenReadyAgain(Socket& socket, asio::socket_base::wait_type direction, bool justFound,
                    Handler&& handler, asio::cancellation_slot slot = {});

// Asio's own record of the socket (or listening socket): its descriptor, its registration with
// the event loop and its mode flags.
template <typename Socket>
auto& socketInternals(Socket& socket);
// A listening socket's, which it keeps private.
asio::detail::reactive_socket_service<asio::ip::tcp>::implementation_type& socketInternals(
    asio::ip::tcp::acceptor& acceptor);

// What Asio keeps private of its event loop: the descriptor of its epoll instance, and the
// events a descriptor is registered for.
int epollDescriptor(asio::detail::reactor& reactor);
uint32_t& registeredEvents(asio::detail::reactor::per_descriptor_data registration);
// The event loop a registration belongs to: found so, a wait costs no look-up among the
// context's services, which takes a lock and compares type names.
asio::detail::reactor& reactorOf(asio::detail::reactor::per_descriptor_data registration);

namespace asio_internals_detail {

// Asio keeps a socket's registration in its implementation object, a protected member of every
// socket: a member pointer named through a derived class reaches it on any socket.
template <typename Socket>
struct SocketInternals : Socket {
  static auto& of(Socket& socket) {
    return (socket.*(&SocketInternals::impl_)).get_implementation();
  }
};

// Ends a pending wait, as Asio's own socket waits are cancelled.
class Cancellation {
 public:
  Cancellation(asio::detail::reactor& reactor, asio::detail::reactor::per_descriptor_data& data,
               int descriptor, int type)
      : reactor_(reactor), data_(data), descriptor_(descriptor), type_(type) {}

  void operator()(asio::cancellation_type_t type) {
    constexpr auto ending = asio::cancellation_type::terminal | asio::cancellation_type::partial |
                            asio::cancellation_type::total;
    if (!!(type & ending)) reactor_.cancel_ops_by_key(descriptor_, data_, type_, this);
  }

 private:
  asio::detail::reactor& reactor_;
  asio::detail::reactor::per_descriptor_data& data_;
  int descriptor_;
  int type_;
};

template <typename Handler>
class ReadyOp final : public asio::detail::reactor_op {
 public:
  explicit ReadyOp(Handler handler)
      : reactor_op(asio::error_code(), &ReadyOp::perform, &ReadyOp::complete),
        handler_(std::move(handler)) {}

  // Set while the wait starts, where the caller has just found the socket empty or full.
  bool justFound = false;

 private:
  // Asked by the loop when readiness comes, and as a wait of a caller that has just looked
  // starts, which must not end at once. Done, never exhausted: the loop then goes on to any other
  // wait of the socket in the same direction (a writer that waits for a read, during a
  // renegotiation).
  static status perform(reactor_op* base) {
    return static_cast<ReadyOp*>(base)->justFound ? not_done : done;
  }

  static void complete(void* owner, asio::detail::operation* base, const asio::error_code&,
                       std::size_t) {
    auto* op = static_cast<ReadyOp*>(base);
    Handler handler(std::move(op->handler_));
    const std::error_code ec = op->ec_;
    delete op;
    if (owner != nullptr) handler(ec);
  }

  Handler handler_;
};

}  // namespace asio_internals_detail

template <typename Socket>
auto& socketInternals(Socket& socket) {
  return asio_internals_detail::SocketInternals<Socket>::of(socket);
}

template <typename Socket, typename Handler>
void whenReadyAgain(Socket& socket, asio::socket_base::wait_type direction, bool justFound,
                    Handler&& handler, asio::cancellation_slot slot) {
  using Reactor = asio::detail::reactor;
  auto& implementation = socketInternals(socket);
  // A closed socket has no registration; the loop then ends the wait with bad_descriptor.
  auto& reactor = implementation.reactor_data_ != nullptr
                      ? reactorOf(implementation.reactor_data_)
                      : asio::use_service<Reactor>(
                            asio::query(socket.get_executor(), asio::execution::context));
  auto* op =
      new asio_internals_detail::ReadyOp<std::decay_t<Handler>>(std::forward<Handler>(handler));
  const int type =
      direction == asio::socket_base::wait_write ? Reactor::write_op : Reactor::read_op;
  if (slot.is_connected()) {
    op->cancellation_key_ = &slot.template emplace<asio_internals_detail::Cancellation>(
        reactor, implementation.reactor_data_, implementation.socket_, type);
  }
  op->justFound = justFound;
  // Speculative only where the caller has just looked: the loop then keeps the registration.
  // Otherwise it registers the descriptor again, which raises an edge for readiness already there.
  reactor.start_op(type, implementation.socket_, implementation.reactor_data_, op, false,
                   justFound);
  // Queued or completed: nothing else on this thread has run it meanwhile.
  op->justFound = false;
}

}  // namespace quorvelin

#endif  // QUORVELIN_ASIO_INTERNALS
