/*
 * Reaches three private members of Asio's: a listening socket's implementation object, an event
 * loop's epoll descriptor and the events recorded for a registration. For each, an explicit
 * instantiation defines a friend function that returns the member pointer, and an accessor at the
 * end applies that pointer to the object it is given.
 */
#include "net/readiness.h"

namespace quorvelin {

namespace {

using AcceptorImplementation =
    asio::detail::io_object_impl<asio::detail::reactive_socket_service<asio::ip::tcp>,
                                 asio::any_io_executor>;
using AcceptorImplementationPointer = AcceptorImplementation asio::ip::tcp::acceptor::*;

// Declared outside the template because a friend defined in a class is hidden from ordinary
// lookup, and without parameters no argument could lead to it.
AcceptorImplementationPointer acceptorImplementation();

// An explicit instantiation may name a private member: it hands the member pointer out through
// the friend function it defines.
template <AcceptorImplementationPointer member>
struct ExposeAcceptorImplementation {
  friend AcceptorImplementationPointer acceptorImplementation() { return member; }
};
template struct ExposeAcceptorImplementation<&asio::ip::tcp::acceptor::impl_>;

using EpollDescriptorPointer = int asio::detail::reactor::*;

EpollDescriptorPointer epollDescriptorMember();

template <EpollDescriptorPointer member>
struct ExposeEpollDescriptor {
  friend EpollDescriptorPointer epollDescriptorMember() { return member; }
};
template struct ExposeEpollDescriptor<&asio::detail::reactor::epoll_fd_>;

using RegisteredEventsPointer = uint32_t asio::detail::reactor::descriptor_state::*;

RegisteredEventsPointer registeredEventsMember();

template <RegisteredEventsPointer member>
struct ExposeRegisteredEvents {
  friend RegisteredEventsPointer registeredEventsMember() { return member; }
};
template struct ExposeRegisteredEvents<
    &asio::detail::reactor::descriptor_state::registered_events_>;

}  // namespace

asio::detail::reactive_socket_service<asio::ip::tcp>::implementation_type& socketInternals(
    asio::ip::tcp::acceptor& acceptor) {
  return (acceptor.*acceptorImplementation()).get_implementation();
}

int epollDescriptor(asio::detail::reactor& reactor) { return reactor.*epollDescriptorMember(); }

// The reference is to Asio's own record: writing it, as wakeOneWorker does, changes nothing in the
// kernel. The registration is dereferenced unchecked, so it must not be null.
uint32_t& registeredEvents(asio::detail::reactor::per_descriptor_data registration) {
  return (*registration).*registeredEventsMember();
}

}  // namespace quorvelin
