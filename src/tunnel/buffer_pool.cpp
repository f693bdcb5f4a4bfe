/*
 * Recycles copy buffers through a free list per thread, which therefore needs no lock. Borrowing
 * pops the buffer returned last or allocates one; releasing puts it on the list of the releasing
 * thread.
 */
#include "tunnel/buffer_pool.h"

#include <vector>

namespace quorvelin {

namespace {

constexpr size_t kPooledBuffersPerWorker = 64;

class BufferPool {
 public:
  // Room for every buffer it keeps, so that giving one back never allocates.
  BufferPool() { free_.reserve(kPooledBuffersPerWorker); }

  std::unique_ptr<char[]> take() {
    if (free_.empty()) return std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
    std::unique_ptr<char[]> buffer = std::move(free_.back());
    free_.pop_back();
    return buffer;
  }
  void giveBack(std::unique_ptr<char[]> buffer) noexcept {
    // With 64 already kept, the buffer is freed as the parameter goes away.
    if (free_.size() < kPooledBuffersPerWorker) free_.push_back(std::move(buffer));
  }

 private:
  std::vector<std::unique_ptr<char[]>> free_;
};

thread_local BufferPool workerBuffers;

}  // namespace

BorrowedBuffer BorrowedBuffer::take() { return BorrowedBuffer(workerBuffers.take()); }

BorrowedBuffer& BorrowedBuffer::operator=(BorrowedBuffer&& other) noexcept {
  if (this != &other) {
    // Returns the buffer held so far to the pool; the move alone would free it.
    release();
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

void BorrowedBuffer::release() noexcept {
  if (buffer_) workerBuffers.giveBack(std::move(buffer_));
}

}  // namespace quorvelin
