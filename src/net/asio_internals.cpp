#include "net/asio_internals.h"

#if QUORVELIN_ASIO_INTERNALS

namespace quorvelin {

namespace {

// Each tag names a private member of Asio's: Pointer is its member pointer's type, and
// memberPointer(tag) hands it out.
struct AcceptorImplementation {
  using Pointer = asio::detail::io_object_impl<asio::detail::reactive_socket_service<asio::ip::tcp>,
                                               asio::any_io_executor>
      asio::ip::tcp::acceptor::*;
  friend Pointer memberPointer(AcceptorImplementation);
};
struct EpollDescriptor {
  using Pointer = int asio::detail::reactor::*;
  friend Pointer memberPointer(EpollDescriptor);
};
struct RegisteredEvents {
  using Pointer = uint32_t asio::detail::reactor::descriptor_state::*;
  friend Pointer memberPointer(RegisteredEvents);
};
struct RegistrationReactor {
  using Pointer = asio::detail::reactor* asio::detail::reactor::descriptor_state::*;
  friend Pointer memberPointer(RegistrationReactor);
};

// An explicit instantiation may name a private member: it defines the tag's friend function,
// which returns the member pointer.
template <typename Tag, typename Tag::Pointer member>
struct Expose {
  friend typename Tag::Pointer memberPointer(Tag) { return member; }
};
template struct Expose<AcceptorImplementation, &asio::ip::tcp::acceptor::impl_>;
template struct Expose<EpollDescriptor, &asio::detail::reactor::epoll_fd_>;
template struct Expose<RegisteredEvents,
                       &asio::detail::reactor::descriptor_state::registered_events_>;
template struct Expose<RegistrationReactor, &asio::detail::reactor::descriptor_state::reactor_>;

}  // namespace

asio::detail::reactive_socket_service<asio::ip::tcp>::implementation_type& socketInternals(
    asio::ip::tcp::acceptor& acceptor) {
  return (acceptor.*memberPointer(AcceptorImplementation{})).get_implementation();
}

int epollDescriptor(asio::detail::reactor& reactor) {
  return reactor.*memberPointer(EpollDescriptor{});
}

uint32_t& registeredEvents(asio::detail::reactor::per_descriptor_data registration) {
  return (*registration).*memberPointer(RegisteredEvents{});
}

asio::detail::reactor& reactorOf(asio::detail::reactor::per_descriptor_data registration) {
  return *((*registration).*memberPointer(RegistrationReactor{}));
}

}  // namespace quorvelin

#endif  // QUORVELIN_ASIO_INTERNALS
