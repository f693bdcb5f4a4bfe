/*
 * Moves bytes over a plain TCP socket without ever blocking. A read or write is tried at once, and
 * only when the kernel would block does its Step ask for a wait. Each direction remembers that
 * result in a flag, which wait() passes on to nextReadiness; a splice bypasses read() and write(),
 * so handing out the descriptor clears the flag.
 */
#include "net/tcp_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "net/readiness.h"

namespace quorvelin {

namespace {

// Both idle time and interval: the first probe follows 15 s of silence, and an unanswered one is
// repeated 15 s later.
constexpr int kKeepAliveSeconds = 15;

void setConnectionOptions(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
}

bool wouldBlock(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

void tuneSocket(asio::ip::tcp::socket& socket) { setConnectionOptions(socket.native_handle()); }

void tuneListener(asio::ip::tcp::acceptor& acceptor) {
  setConnectionOptions(acceptor.native_handle());
}

void makeNonBlocking(asio::ip::tcp::socket& socket) {
  if (socket.non_blocking()) return;
  std::error_code ignored;
  socket.non_blocking(true, ignored);
}

TcpConnection::TcpConnection(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  // Reads and writes never wait, splices included: the kernel takes the mode from the socket.
  makeNonBlocking(socket_);
}

Connection::Step TcpConnection::read(std::span<char> buffer) {
  std::error_code ec;
  const size_t got = socket_.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
  // Set on every read, so that bytes, the end of the stream or an error clear what an earlier read
  // found.
  foundEmpty_ = wouldBlock(ec);
  if (foundEmpty_) return Step::waitFor(Wait::readable);
  if (ec == asio::error::eof) return {};
  if (ec) return Step::failed(ec);
  return {{}, got, Wait::none};
}

Connection::Step TcpConnection::write(std::span<const char> data) {
  std::error_code ec;
  const size_t sent = socket_.write_some(asio::buffer(data.data(), data.size()), ec);
  foundFull_ = wouldBlock(ec);
  if (foundFull_) return Step::waitFor(Wait::writable);
  if (ec) return Step::failed(ec);
  return {{}, sent, Wait::none};
}

Connection::Step TcpConnection::shutdownSend(bool closesNext) {
  // The close that follows ends the sending side too, so a separate shutdown would only cost a
  // system call.
  if (closesNext) return {};
  std::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  return {};
}

void TcpConnection::wait(Wait what, ReadyHandler ready) {
  const bool found = what == Wait::readable ? foundEmpty_ : foundFull_;
  nextReadiness(socket_, socketWait(what), found, std::move(ready));
}

int TcpConnection::spliceSource() {
  // A splice reads the socket past this connection: what its last read found says nothing now.
  foundEmpty_ = false;
  return openDescriptor();
}

int TcpConnection::spliceSink() {
  // The splice writes past write(), so an earlier full result no longer holds.
  foundFull_ = false;
  return openDescriptor();
}

void TcpConnection::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

}  // namespace quorvelin
