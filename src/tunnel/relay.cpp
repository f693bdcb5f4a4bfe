#include "tunnel/relay.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <memory>
#include <vector>

namespace quorvelin {

namespace {

constexpr size_t kCopyBufferSize = 32 * 1024;
constexpr size_t kPooledBuffersPerWorker = 64;

// Copy buffers are borrowed only while data is in flight, from a pool of the worker thread the
// relay runs on, so that an idle connection holds none.
class BufferPool {
 public:
  std::unique_ptr<char[]> take() {
    if (free_.empty()) return std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
    std::unique_ptr<char[]> buffer = std::move(free_.back());
    free_.pop_back();
    return buffer;
  }
  void giveBack(std::unique_ptr<char[]> buffer) {
    if (free_.size() < kPooledBuffersPerWorker) free_.push_back(std::move(buffer));
  }

 private:
  std::vector<std::unique_ptr<char[]>> free_;
};

thread_local BufferPool workerBuffers;

class BorrowedBuffer {
 public:
  BorrowedBuffer() : buffer_(workerBuffers.take()) {}
  ~BorrowedBuffer() { workerBuffers.giveBack(std::move(buffer_)); }
  BorrowedBuffer(const BorrowedBuffer&) = delete;
  BorrowedBuffer& operator=(const BorrowedBuffer&) = delete;
  std::span<char> span() { return {buffer_.get(), kCopyBufferSize}; }

 private:
  std::unique_ptr<char[]> buffer_;
};

// The relay's two connections, shared by its two directions: whichever ends last, however it
// ends, closes them, so that neither direction can outlive what it uses.
struct RelayEnds {
  std::unique_ptr<Connection> conn_in;
  std::unique_ptr<Connection> conn_to;

  ~RelayEnds() {
    conn_to->close();
    conn_in->close();
  }
};

enum class Way { clientToBackend, backendToClient };

// Copies until the source ends, then passes the half-close on. A failed read or write ends both
// connections at once, and so does a throw (a buffer that cannot be had, say): like any failure
// inside a relay it only ends the relay, and the other direction's pending wait fails with it.
asio::awaitable<void> relayDirection(std::shared_ptr<RelayEnds> ends, Way way) {
  Connection& from = way == Way::clientToBackend ? *ends->conn_in : *ends->conn_to;
  Connection& to = way == Way::clientToBackend ? *ends->conn_to : *ends->conn_in;
  try {
    for (;;) {
      const std::error_code waitError = co_await from.waitReadable();
      if (waitError) break;
      BorrowedBuffer buffer;
      const auto [readError, got] = co_await from.readSome(buffer.span());
      if (readError) break;
      if (got == 0) {
        co_await to.shutdownSend();
        co_return;
      }
      const std::error_code writeError = co_await to.writeAll(buffer.span().first(got));
      if (writeError) break;
    }
  } catch (...) {
  }
  to.close();
  from.close();
}

}  // namespace

void pipeAndClose(const asio::any_io_executor& executor, std::unique_ptr<Connection> conn_in,
                  std::unique_ptr<Connection> conn_to) {
  const auto ends = std::make_shared<RelayEnds>(std::move(conn_in), std::move(conn_to));
  try {
    asio::co_spawn(executor, relayDirection(ends, Way::backendToClient), asio::detached);
    asio::co_spawn(executor, relayDirection(ends, Way::clientToBackend), asio::detached);
  } catch (...) {
    // A direction that did start must not wait alone for its peer.
    ends->conn_to->close();
    ends->conn_in->close();
    throw;
  }
}

}  // namespace quorvelin
