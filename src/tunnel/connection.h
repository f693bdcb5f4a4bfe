#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <span>
#include <system_error>
#include <utility>

namespace quorvelin {

// One side of a relayed connection: a TCP connection, or TLS over TCP. One reader and one
// writer coroutine, both on the connection's worker thread, may use it at the same time.
class Connection {
 public:
  virtual ~Connection() = default;

  // Waits until a read can make progress, so that a relay borrows a buffer only when data is
  // there (or the stream has ended or failed).
  virtual asio::awaitable<std::error_code> waitReadable() = 0;
  // Reads what is available into the buffer; zero bytes without an error is end of stream.
  virtual asio::awaitable<std::pair<std::error_code, size_t>> readSome(std::span<char> buffer) = 0;
  virtual asio::awaitable<std::error_code> writeAll(std::span<const char> data) = 0;
  // Ends the sending direction only: the peer reads end of stream, the other direction goes on.
  virtual asio::awaitable<void> shutdownSend() = 0;
  // Closes at once; pending reads and writes on the connection fail promptly.
  virtual void close() = 0;
};

// Nagle off, keep-alive on with a 15 s probe period: for accepted and dialled sockets alike.
void tuneSocket(asio::ip::tcp::socket& socket);

// Waits until the socket has bytes (or its end, or an error) to read. Bytes already queued answer
// at once: a wait through the event loop costs two system calls more than asking.
asio::awaitable<std::error_code> waitSocketReadable(asio::ip::tcp::socket& socket);

class TcpConnection final : public Connection {
 public:
  explicit TcpConnection(asio::ip::tcp::socket socket);

  asio::awaitable<std::error_code> waitReadable() override;
  asio::awaitable<std::pair<std::error_code, size_t>> readSome(std::span<char> buffer) override;
  asio::awaitable<std::error_code> writeAll(std::span<const char> data) override;
  asio::awaitable<void> shutdownSend() override;
  void close() override;
  // Hands the socket over to a relay that works on it directly; the connection is left closed.
  asio::ip::tcp::socket releaseSocket() { return std::move(socket_); }

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace quorvelin
