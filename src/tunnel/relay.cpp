#include "tunnel/relay.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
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

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Copies until the source ends, then passes the half-close on; a failed read or write ends both
// connections at once.
asio::awaitable<void> relayDirection(Connection& from, Connection& to) {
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
  to.close();
  from.close();
}

}  // namespace

asio::awaitable<void> pipeAndClose(Connection& conn_in, Connection& conn_to) {
  // The backend-to-client direction runs in a coroutine of its own, this one carries the other:
  // an idle relay holds no more than these two.
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer otherEnded(executor, asio::steady_timer::time_point::max());
  bool otherOver = false;
  asio::co_spawn(executor, relayDirection(conn_to, conn_in), [&](const std::exception_ptr&) {
    otherOver = true;
    otherEnded.cancel();
  });
  co_await relayDirection(conn_in, conn_to);
  if (!otherOver) {
    auto [ec] = co_await otherEnded.async_wait(kAsTuple);
    (void)ec;
  }
  conn_to.close();
  conn_in.close();
}

}  // namespace quorvelin
