#pragma once

#include <asio/ip/tcp.hpp>

#include "net/connection.h"

namespace quorvelin {

// Nagle off, keep-alive on with a 15 s probe period, for a dialled socket.
void tuneSocket(asio::ip::tcp::socket& socket);
// The same for a listening socket: on Linux the sockets it accepts inherit the options, so that
// an accepted connection needs no call of its own.
void tuneListener(asio::ip::tcp::acceptor& acceptor);
// Non-blocking, as the relay's reads and the TLS library need, without a second system call for
// a socket already set so.
void makeNonBlocking(asio::ip::tcp::socket& socket);

class TcpConnection final : public Connection {
 public:
  explicit TcpConnection(asio::ip::tcp::socket socket);

  Step read(std::span<char> buffer) override;
  Step write(std::span<const char> data) override;
  Step shutdownSend(bool closesNext) override;
  void wait(Wait what, ReadyHandler ready) override;
  void close() override;
  int spliceSource() override;
  int spliceSink() override;

 private:
  int openDescriptor() { return socket_.is_open() ? socket_.native_handle() : -1; }

  asio::ip::tcp::socket socket_;
  // The last call found the socket empty (a read) or full (a write), with EAGAIN: only then is
  // nothing queued that a wait could miss, not even the end of the stream.
  bool foundEmpty_ = false;
  bool foundFull_ = false;
};

}  // namespace quorvelin
