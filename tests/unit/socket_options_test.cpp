#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <functional>

#include "net/tcp_connection.h"

namespace quorvelin {
namespace {

using asio::ip::tcp;

int intOption(tcp::socket& socket, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  EXPECT_EQ(::getsockopt(socket.native_handle(), level, name, &value, &size), 0);
  return value;
}

// Both ends of a relay run with Nagle off and keep-alive probes every 15 s: an accepted socket
// by what it inherits from its tuned listener, a dialled one by its own calls.
TEST(SocketOptionsTest, AcceptedAndDialledSocketsHaveNoDelayAndKeepAlive) {
  struct Case {
    const char* name;
    std::function<tcp::socket(tcp::acceptor&, tcp::socket&)> tunedEnd;
  };
  const Case cases[] = {
      {"accepted from a tuned listener",
       [](tcp::acceptor& acceptor, tcp::socket& client) {
         client.connect(acceptor.local_endpoint());
         return acceptor.accept();
       }},
      {"dialled",
       [](tcp::acceptor& acceptor, tcp::socket& client) {
         client.connect(acceptor.local_endpoint());
         tuneSocket(client);
         return std::move(client);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    tcp::acceptor acceptor(io);
    acceptor.open(tcp::v4());
    tuneListener(acceptor);
    acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen();
    tcp::socket client(io);
    tcp::socket tuned = c.tunedEnd(acceptor, client);
    EXPECT_EQ(intOption(tuned, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(intOption(tuned, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(tuned, IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(intOption(tuned, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  }
}

}  // namespace
}  // namespace quorvelin
