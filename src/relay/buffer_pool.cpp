/*
 * Lends copy buffers from a thread_local pool, so a buffer goes back to the pool of the thread
 * that releases it.
 */
#include "relay/buffer_pool.h"

#include "net/block_pool.h"

namespace quorvelin {

namespace {

constexpr size_t kPooledBuffersPerWorker = 64;

thread_local BlockPool<kCopyBufferSize, kPooledBuffersPerWorker> workerBuffers;

}  // namespace

BorrowedBuffer BorrowedBuffer::take() { return BorrowedBuffer(workerBuffers.take()); }

BorrowedBuffer& BorrowedBuffer::operator=(BorrowedBuffer&& other) noexcept {
  if (this != &other) {
    // Plain assignment would free the buffer held so far instead of pooling it.
    release();
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

void BorrowedBuffer::release() noexcept {
  if (buffer_) workerBuffers.giveBack(std::move(buffer_));
}

}  // namespace quorvelin
