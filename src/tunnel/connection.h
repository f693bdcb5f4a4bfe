#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <span>
#include <system_error>
#include <utility>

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

  asio::awaitable<std::error_code> waitReadable() override;
  void whenReadable(ReadableHandler ready) override;
  asio::awaitable<std::pair<std::error_code, size_t>> readSome(std::span<char> buffer) override;
  asio::awaitable<std::pair<std::error_code, size_t>> readAvailable(
      std::span<char> buffer) override;
  std::pair<std::error_code, size_t> readNow(std::span<char> buffer) override;
  asio::awaitable<std::error_code> writeAll(std::span<const char> data) override;
  ImmediateWrite writeNow(std::span<const char> data) override;
  asio::awaitable<void> shutdownSend() override;
  void close() override;
  int spliceSource() override;
  int spliceSink() override { return openDescriptor(); }
  asio::awaitable<std::error_code> waitWritable() override;
  // Hands the socket over to a relay that works on it directly; the connection is left closed.
  asio::ip::tcp::socket releaseSocket() { return std::move(socket_); }

 private:
  int openDescriptor() { return socket_.is_open() ? socket_.native_handle() : -1; }

  asio::ip::tcp::socket socket_;
  // The last read took less than it asked for: the kernel held no more.
  bool drained_ = false;
  // The last read found nothing at all: only then is nothing queued, not even the end of stream.
  bool emptied_ = false;
};

}  // namespace quorvelin
