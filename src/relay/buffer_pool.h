#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace quorvelin {

constexpr size_t kCopyBufferSize = 32 * 1024;

// A relay's copy buffer, borrowed from a pool of the worker thread the relay runs on only while
// data is in flight, so that an idle connection holds none.
class BorrowedBuffer {
 public:
  // Holds no buffer.
  BorrowedBuffer() = default;
  // A buffer from this thread's pool, or a new one when the pool is empty.
  static BorrowedBuffer take();

  BorrowedBuffer(BorrowedBuffer&& other) noexcept = default;
  BorrowedBuffer& operator=(BorrowedBuffer&& other) noexcept;
  ~BorrowedBuffer() { release(); }

  // Gives the buffer back to this thread's pool.
  void release() noexcept;
  explicit operator bool() const { return buffer_ != nullptr; }
  std::span<char> span() const { return {buffer_.get(), kCopyBufferSize}; }

 private:
  explicit BorrowedBuffer(std::unique_ptr<char[]> buffer) : buffer_(std::move(buffer)) {}

  std::unique_ptr<char[]> buffer_;
};

}  // namespace quorvelin
