#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <span>
#include <system_error>
#include <utility>

namespace quorvelin {

// One side of a relayed connection: a TCP connection, or TLS over TCP. One reader and one
// writer, both on the connection's worker thread, may use it at the same time.
class Connection {
 public:
  // What a write without waiting got done. When it has not finished (and not failed), writeAll
  // must follow, before any other write, with the bytes from `taken` on: it first sends what
  // this write left gathered.
  struct ImmediateWrite {
    std::error_code error;
    size_t taken = 0;
    bool finished = false;

    static ImmediateWrite failed(std::error_code error) { return {error, 0, false}; }
    static ImmediateWrite unfinished(size_t taken) { return {{}, taken, false}; }
    static ImmediateWrite done(size_t taken) { return {{}, taken, true}; }
  };

  virtual ~Connection() = default;

  // Waits until a read can make progress, so that a relay borrows a buffer only when data is
  // there (or the stream has ended or failed).
  virtual asio::awaitable<std::error_code> waitReadable() = 0;
  using ReadableHandler = std::function<void(std::error_code)>;
  // The same wait for a relay parked between messages: nothing but the handler is held while it
  // waits, no coroutine. The handler runs from the worker's loop, never within this call, and
  // the connection must outlive the wait (a relay's handler owns both of its connections).
  virtual void whenReadable(ReadableHandler ready) = 0;
  // Reads what is available into the buffer, waiting for it if need be; zero bytes without an
  // error is end of stream.
  virtual asio::awaitable<std::pair<std::error_code, size_t>> readSome(std::span<char> buffer) = 0;
  // The same without the wait: std::errc::operation_would_block when nothing has come yet.
  virtual asio::awaitable<std::pair<std::error_code, size_t>> readAvailable(
      std::span<char> buffer) = 0;
  // readAvailable without a coroutine, where the connection can: a TLS connection whose
  // handshake has not run answers std::errc::operation_in_progress instead (readAvailable runs
  // it).
  virtual std::pair<std::error_code, size_t> readNow(std::span<char> buffer) = 0;
  virtual asio::awaitable<std::error_code> writeAll(std::span<const char> data) = 0;
  // Writes what the socket takes at once, without a coroutine.
  virtual ImmediateWrite writeNow(std::span<const char> data) = 0;
  // Ends the sending direction only: the peer reads end of stream, the other direction goes on.
  virtual asio::awaitable<void> shutdownSend() = 0;
  // Closes at once; pending reads and writes on the connection fail promptly.
  virtual void close() = 0;

  // The socket's descriptor while the kernel holds this connection's bytes in the clear in that
  // direction, so that a relay can splice them from socket to socket without copying: always
  // for TCP, for TLS where the kernel carries the records (and the library holds none of what
  // was received). -1 where reads and writes must go through the connection, and once closed.
  virtual int spliceSource() = 0;
  virtual int spliceSink() = 0;
  // Waits until the socket takes more bytes, for a relay that splices into spliceSink.
  virtual asio::awaitable<std::error_code> waitWritable() = 0;
};

}  // namespace quorvelin
