#pragma once

#include <asio/socket_base.hpp>
#include <span>
#include <system_error>
#include <utility>

namespace quorvelin {

// One side of a relayed connection: a TCP connection, or TLS over TCP. Its calls never wait:
// each does what the socket allows now and says what to wait for before it is called again.
// One reader and one writer, both on the connection's worker thread, may use it at the same
// time.
class Connection {
 public:
  // What the socket must become before the call that asked is made again.
  enum class Wait { none, readable, writable };

  // What one call got done.
  struct Step {
    // A failure that ends the connection; nothing else counts then.
    std::error_code error;
    // Read: the bytes read; none with no error and no wait is the end of the stream. Write: the
    // bytes taken from the front of the data, sent or kept to be sent first on the next call.
    size_t bytes = 0;
    Wait wait = Wait::none;

    static Step failed(std::error_code ec) { return {ec, 0, Wait::none}; }
    static Step waitFor(Wait wait, size_t bytes = 0) { return {{}, bytes, wait}; }
  };

  // Whoever waits: each handler of its waits holds it, so that it lives while one is pending
  // and learns when the last is gone, run or dropped with the loop.
  class Waiter {
   public:
    virtual void hold() noexcept = 0;
    virtual void release() noexcept = 0;
    // An empty code once the socket is ready, or the error of a wait that failed (the
    // connection closed meanwhile, say). Runs from the worker's loop, never within wait().
    virtual void ready(const std::error_code& ec) noexcept = 0;

   protected:
    ~Waiter() = default;
  };

  // A wait's handler: one pointer, so that a pending wait costs no allocation of its own.
  class ReadyHandler {
   public:
    explicit ReadyHandler(Waiter& waiter) : waiter_(&waiter) { waiter.hold(); }
    ReadyHandler(ReadyHandler&& other) noexcept : waiter_(std::exchange(other.waiter_, nullptr)) {}
    ReadyHandler(const ReadyHandler&) = delete;
    ReadyHandler& operator=(const ReadyHandler&) = delete;
    ReadyHandler& operator=(ReadyHandler&&) = delete;
    ~ReadyHandler() {
      if (waiter_) waiter_->release();
    }

    void operator()(const std::error_code& ec) const { waiter_->ready(ec); }

   private:
    Waiter* waiter_;
  };

  virtual ~Connection() = default;

  // Reads what is available now.
  virtual Step read(std::span<char> buffer) = 0;
  // Writes from the front of data what the socket takes now. After a wait the call is made
  // again with the bytes not taken, or with none where all were taken: what the connection kept
  // goes out then.
  virtual Step write(std::span<const char> data) = 0;
  // Ends the sending direction only: the peer reads end of stream, the other direction goes on.
  // No bytes may be written after it. `closesNext`: the connection is closed right after, which
  // ends TCP's sending side by itself; only what ends the stream above TCP still goes out then.
  virtual Step shutdownSend(bool closesNext) = 0;
  // Waits for what the last read, write or shutdownSend asked for, right after it, in the same
  // turn of the loop: the connection then knows whether that call found the socket empty or
  // full, so that only a new event can end the wait. The connection must outlive the wait.
  virtual void wait(Wait what, ReadyHandler ready) = 0;
  // Closes at once; pending waits end with operation_aborted.
  virtual void close() = 0;

  // The socket's descriptor while the kernel holds this connection's bytes in the clear in that
  // direction, so that a relay can splice them from socket to socket without copying: always
  // for TCP, for TLS where the kernel carries the records (and the library holds none of what
  // was received). -1 where reads and writes must go through the connection, and once closed.
  // A wait after a splice asks the kernel afresh.
  virtual int spliceSource() = 0;
  virtual int spliceSink() = 0;
};

// The socket readiness a wait stands for.
inline asio::socket_base::wait_type socketWait(Connection::Wait what) {
  return what == Connection::Wait::readable ? asio::socket_base::wait_read
                                            : asio::socket_base::wait_write;
}

}  // namespace quorvelin
