#include "tunnel/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "net/readiness.h"
#include "net/socket_wait.h"

namespace quorvelin {

namespace {

constexpr int kKeepAliveSeconds = 15;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Best effort: results are not checked, as a connection still carries data without these options.
// The number of unanswered probes stays at the system's setting.
void setConnectionOptions(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
}

}  // namespace

void tuneSocket(asio::ip::tcp::socket& socket) { setConnectionOptions(socket.native_handle()); }

void tuneListener(asio::ip::tcp::acceptor& acceptor) {
  setConnectionOptions(acceptor.native_handle());
}

void makeNonBlocking(asio::ip::tcp::socket& socket) {
  // This asks Asio's own record of the mode, not the kernel.
  if (socket.non_blocking()) return;
  std::error_code ignored;
  socket.non_blocking(true, ignored);
}

TcpConnection::TcpConnection(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

asio::awaitable<std::error_code> TcpConnection::waitReadable() {
  // Awaited here rather than in a helper coroutine: a frame less for every wait.
  if (emptied_) {
    auto [waitError] = co_await readyAgain(socket_, asio::socket_base::wait_read, false, kAsTuple);
    co_return waitError;
  }
  if (bytesQueued(socket_, drained_)) co_return std::error_code();
  auto [waitError] = co_await socket_.async_wait(asio::socket_base::wait_read, kAsTuple);
  co_return waitError;
}

void TcpConnection::whenReadable(ReadableHandler ready) {
  auto answer = [ready = std::move(ready)](const std::error_code& ec) { ready(ec); };
  // Parked right after the read that found nothing.
  if (emptied_) {
    return whenReadyAgain(socket_, asio::socket_base::wait_read, true, std::move(answer));
  }
  // A read that took less than it asked for may have left the peer's end of stream, or the
  // bytes behind an urgent one: the wait asks the kernel afresh whether the socket is ready.
  socket_.async_wait(asio::socket_base::wait_read, std::move(answer));
}

int TcpConnection::spliceSource() {
  // A splice reads the socket past this connection: what its last read found says nothing now.
  drained_ = false;
  emptied_ = false;
  return openDescriptor();
}

std::pair<std::error_code, size_t> TcpConnection::readNow(std::span<char> buffer) {
  std::error_code ec;
  const size_t got = socket_.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
  emptied_ = ec == asio::error::would_block || ec == asio::error::try_again;
  if (emptied_) {
    drained_ = true;
    return {std::make_error_code(std::errc::operation_would_block), 0};
  }
  if (ec == asio::error::eof) return {std::error_code(), 0};
  drained_ = got < buffer.size();
  return {ec, got};
}

asio::awaitable<std::pair<std::error_code, size_t>> TcpConnection::readSome(
    std::span<char> buffer) {
  // A wait can end with nothing to read, so the read is tried again and may lead to another wait.
  for (;;) {
    const auto outcome = readNow(buffer);
    if (outcome.first != std::errc::operation_would_block) co_return outcome;
    if (std::error_code waitError = co_await waitReadable())
      co_return std::pair{waitError, size_t{0}};
  }
}

asio::awaitable<std::pair<std::error_code, size_t>> TcpConnection::readAvailable(
    std::span<char> buffer) {
  // Never suspends: when nothing is queued, the caller gets operation_would_block.
  co_return readNow(buffer);
}

Connection::ImmediateWrite TcpConnection::writeNow(std::span<const char> data) {
  std::error_code ec;
  const size_t sent = socket_.write_some(asio::buffer(data.data(), data.size()), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    return ImmediateWrite::unfinished(0);
  }
  if (ec) return ImmediateWrite::failed(ec);
  // A partial send is unfinished, not an error, and carries the count so that the caller can
  // continue after it.
  return sent == data.size() ? ImmediateWrite::done(sent) : ImmediateWrite::unfinished(sent);
}

asio::awaitable<std::error_code> TcpConnection::writeAll(std::span<const char> data) {
  // Sent at once where the socket takes it: an asynchronous write that completes at once still
  // goes back through the event loop, which then polls the kernel once more.
  const ImmediateWrite now = writeNow(data);
  if (now.error || now.finished) co_return now.error;
  // If 6000 of 10000 bytes went out above, this sends the 4000 from offset 6000 on.
  auto [writeError, written] = co_await asio::async_write(
      socket_, asio::buffer(data.data() + now.taken, data.size() - now.taken), kAsTuple);
  (void)written;
  co_return writeError;
}

asio::awaitable<std::error_code> TcpConnection::waitWritable() {
  auto [waitError] = co_await socket_.async_wait(asio::socket_base::wait_write, kAsTuple);
  co_return waitError;
}

asio::awaitable<void> TcpConnection::shutdownSend() {
  std::error_code ignored;
  // Closes one direction: the peer sees the end of the stream while reads here go on. An error,
  // such as a peer already gone, changes nothing for the caller.
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  co_return;
}

void TcpConnection::close() {
  std::error_code ignored;
  // Waits still pending on the socket complete with operation_aborted, and spliceSource() and
  // spliceSink() return -1 from here on.
  socket_.close(ignored);
}

}  // namespace quorvelin
