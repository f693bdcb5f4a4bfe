#pragma once

#include <sys/types.h>

#include <cstddef>

namespace quorvelin {

// A pipe through which a relay splices bytes from one socket into another inside the kernel. It
// is borrowed from a pool of the worker thread the relay runs on only while bytes are in flight,
// so that an idle connection holds none, nor its two descriptors.
class BorrowedPipe {
 public:
  // Holds no pipe.
  BorrowedPipe() = default;
  // A pipe from this thread's pool, or a new one; none when no pipe can be had (no descriptors
  // left, say) or the kernel refuses it the size that lets one splice carry a full copy buffer's
  // worth even when every segment takes a page of its own.
  static BorrowedPipe take();

  BorrowedPipe(BorrowedPipe&& other) noexcept;
  BorrowedPipe& operator=(BorrowedPipe&& other) noexcept;
  ~BorrowedPipe() { discard(); }

  // Gives an empty pipe back to this thread's pool.
  void release() noexcept;
  // Closes a pipe that may still hold bytes, so that they can never reach another connection.
  void discard() noexcept;

  explicit operator bool() const { return readEnd_ >= 0; }

  // Splices what the socket holds into the empty pipe, as much as the pipe takes, without
  // waiting; splice(2)'s result.
  ssize_t fillFrom(int socket) const;
  // Splices up to `bytes` of what the pipe holds into the socket, without waiting; splice(2)'s
  // result.
  ssize_t drainInto(int socket, size_t bytes) const;

 private:
  BorrowedPipe(int readEnd, int writeEnd, size_t capacity)
      : readEnd_(readEnd), writeEnd_(writeEnd), capacity_(capacity) {}

  int readEnd_ = -1;
  int writeEnd_ = -1;
  size_t capacity_ = 0;
};

// Whether the socket's next byte is TCP urgent data. A splice stops in front of it and answers
// EAGAIN while the socket is reported readable, until a read takes the stream past it: the read
// drops the urgent byte, as it does for any reader that does not ask for urgent data.
bool atUrgentMark(int socket);

}  // namespace quorvelin
