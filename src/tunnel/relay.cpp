#include "tunnel/relay.h"

#include <asio/experimental/awaitable_operators.hpp>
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

// True when the source ended cleanly, false on a read or write failure.
asio::awaitable<bool> copyUntilEnd(Connection& from, Connection& to) {
  for (;;) {
    const std::error_code waitError = co_await from.waitReadable();
    if (waitError) co_return false;
    BorrowedBuffer buffer;
    const auto [readError, got] = co_await from.readSome(buffer.span());
    if (readError) co_return false;
    if (got == 0) co_return true;
    const std::error_code writeError = co_await to.writeAll(buffer.span().first(got));
    if (writeError) co_return false;
  }
}

asio::awaitable<void> relayDirection(Connection& from, Connection& to) {
  const bool endedCleanly = co_await copyUntilEnd(from, to);
  if (endedCleanly) {
    co_await to.shutdownSend();
  } else {
    to.close();
    from.close();
  }
}

}  // namespace

asio::awaitable<void> pipeAndClose(Connection& conn_in, Connection& conn_to) {
  using namespace asio::experimental::awaitable_operators;
  co_await (relayDirection(conn_to, conn_in) && relayDirection(conn_in, conn_to));
  conn_to.close();
  conn_in.close();
}

}  // namespace quorvelin
