/*
 * Implements an OpenSSL BIO whose writes are appended to a 64 KiB buffer while a batch is open and
 * otherwise go straight to the socket. A gathered write runs open(), the library's writes,
 * sendHeld() until everything is out, then close(). The gathered bytes still to be sent lie
 * between sent_ and held_, and both return to zero together.
 */
#include "tls/write_batch.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "net/block_pool.h"

namespace quorvelin {

namespace {

// Room for the records of a relay's write of 32 KiB, however small dynamic sizing makes them;
// larger writes go out in several sends.
constexpr size_t kBatchBytes = 64 * 1024;
constexpr size_t kPooledBatchesPerThread = 16;

// Batch buffers given back on this thread, for the next write on it.
thread_local BlockPool<kBatchBytes, kPooledBatchesPerThread> batchPool;

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

BIO_METHOD* WriteBatch::method() {
  // Made once and shared by the BIOs of all threads; a failed creation is remembered too, so
  // newBio() then keeps returning null.
  static BIO_METHOD* made = [] {
    BIO_METHOD* method =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket write batch");
    if (method) {
      BIO_meth_set_write_ex(method, bioWrite);
      BIO_meth_set_ctrl(method, bioControl);
      BIO_meth_set_destroy(method, bioDestroy);
    }
    return method;
  }();
  return made;
}

BIO* WriteBatch::newBio(int fd) {
  BIO_METHOD* batchMethod = method();
  if (!batchMethod) return nullptr;
  BIO* bio = BIO_new(batchMethod);
  if (!bio) return nullptr;
  auto* batch = new (std::nothrow) WriteBatch(fd);
  if (!batch) {
    // This runs bioDestroy before any batch is attached; deleting the null pointer does nothing.
    BIO_free(bio);
    return nullptr;
  }
  BIO_set_data(bio, batch);
  // Until a BIO is marked initialised, the library refuses to write to it.
  BIO_set_init(bio, 1);
  return bio;
}

WriteBatch& WriteBatch::of(BIO* bio) { return *static_cast<WriteBatch*>(BIO_get_data(bio)); }

void WriteBatch::open() {
  if (!buffer_) buffer_ = batchPool.take();
}

void WriteBatch::close() noexcept {
  held_ = sent_ = 0;
  if (buffer_) batchPool.giveBack(std::move(buffer_));
}

WriteBatch::Sent WriteBatch::sendHeld() {
  while (holdsBytes()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a signal that
    // would end the process.
    const ssize_t result = ::send(fd_, buffer_.get() + sent_, held_ - sent_, MSG_NOSIGNAL);
    if (result < 0) {
      if (errno == EINTR) continue;
      return wouldBlock(errno) ? Sent::wouldBlock : Sent::failure;
    }
    // Progress survives a wouldBlock: with 10000 bytes held and 6000 taken, the next call sends
    // the last 4000.
    sent_ += static_cast<size_t>(result);
  }
  held_ = sent_ = 0;
  return Sent::all;
}

long WriteBatch::write(const char* data, size_t size) {
  if (!buffer_) {
    for (;;) {
      const ssize_t result = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (result >= 0) return result;
      if (errno != EINTR) return wouldBlock(errno) ? 0 : -1;
    }
  }
  // With 60000 bytes held, a write of 8000 takes 5536. A full buffer takes 0, and room returns
  // once sendHeld() has sent everything or close() has reset the counts.
  const size_t taken = std::min(size, kBatchBytes - held_);
  std::memcpy(buffer_.get() + held_, data, taken);
  held_ += taken;
  return static_cast<long>(taken);
}

int WriteBatch::bioWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  BIO_clear_retry_flags(bio);
  const long result = of(bio).write(data, size);
  if (result > 0) {
    *written = static_cast<size_t>(result);
    return 1;
  }
  // The retry flag separates a full batch or socket from a real failure, which leaves it clear.
  if (result == 0 && size > 0) BIO_set_retry_write(bio);
  *written = 0;
  return 0;
}

long WriteBatch::bioControl(BIO*, int command, long, void*) {
  // The library flushes after its writes; a batch goes out when its write is complete.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int WriteBatch::bioDestroy(BIO* bio) {
  delete static_cast<WriteBatch*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

}  // namespace quorvelin
