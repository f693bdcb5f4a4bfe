#include "net/readiness.h"

namespace quorvelin {

namespace {

using AcceptorImplementation =
    asio::detail::io_object_impl<asio::detail::reactive_socket_service<asio::ip::tcp>,
                                 asio::any_io_executor>;
using AcceptorImplementationPointer = AcceptorImplementation asio::ip::tcp::acceptor::*;

AcceptorImplementationPointer acceptorImplementation();

// An explicit instantiation may name a private member: it hands the member pointer out through
// the friend function it defines.
template <AcceptorImplementationPointer member>
struct ExposeAcceptorImplementation {
  friend AcceptorImplementationPointer acceptorImplementation() { return member; }
};
template struct ExposeAcceptorImplementation<&asio::ip::tcp::acceptor::impl_>;

}  // namespace

asio::detail::reactive_socket_service<asio::ip::tcp>::implementation_type& socketInternals(
    asio::ip::tcp::acceptor& acceptor) {
  return (acceptor.*acceptorImplementation()).get_implementation();
}

}  // namespace quorvelin
