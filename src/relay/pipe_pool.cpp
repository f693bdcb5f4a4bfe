#include "relay/pipe_pool.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace quorvelin {

namespace {

// Each pooled pipe keeps two descriptors open: few, so that they never crowd out connections.
constexpr size_t kPooledPipesPerWorker = 8;
// A segment spliced from a socket takes a page of the pipe however short it is: with 32 pages,
// segments of a full-sized Ethernet frame still fill more than a 32 KiB copy does.
constexpr long kPipePages = 64;
constexpr long kFewestUsablePipePages = 32;

struct PipeEnds {
  int readEnd;
  int writeEnd;
  size_t capacity;
};

void closeEnds(const PipeEnds& ends) {
  ::close(ends.readEnd);
  ::close(ends.writeEnd);
}

// A pipe of kPipePages where the kernel grants them; the user's limit on pipe pages may leave it
// smaller, and then it must still be usable.
bool openPipe(PipeEnds& ends) {
  static const long pageSize = ::sysconf(_SC_PAGESIZE);
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  ends = {fds[0], fds[1], 0};
  int size = ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kPipePages * pageSize));
  if (size < 0) size = ::fcntl(fds[1], F_GETPIPE_SZ);
  if (size < kFewestUsablePipePages * pageSize) {
    closeEnds(ends);
    return false;
  }
  ends.capacity = static_cast<size_t>(size);
  return true;
}

class PipePool {
 public:
  // Room for every pipe it keeps, so that giving one back never allocates.
  PipePool() { free_.reserve(kPooledPipesPerWorker); }
  PipePool(const PipePool&) = delete;
  PipePool& operator=(const PipePool&) = delete;
  ~PipePool() {
    for (const PipeEnds& ends : free_) closeEnds(ends);
  }

  bool take(PipeEnds& ends) {
    if (free_.empty()) return openPipe(ends);
    ends = free_.back();
    free_.pop_back();
    return true;
  }
  void giveBack(const PipeEnds& ends) noexcept {
    if (free_.size() < kPooledPipesPerWorker) {
      free_.push_back(ends);
    } else {
      closeEnds(ends);
    }
  }

 private:
  std::vector<PipeEnds> free_;
};

thread_local PipePool workerPipes;

}  // namespace

BorrowedPipe BorrowedPipe::take() {
  PipeEnds ends;
  if (!workerPipes.take(ends)) return {};
  return BorrowedPipe(ends.readEnd, ends.writeEnd, ends.capacity);
}

BorrowedPipe::BorrowedPipe(BorrowedPipe&& other) noexcept
    : readEnd_(std::exchange(other.readEnd_, -1)),
      writeEnd_(std::exchange(other.writeEnd_, -1)),
      capacity_(std::exchange(other.capacity_, 0)) {}

BorrowedPipe& BorrowedPipe::operator=(BorrowedPipe&& other) noexcept {
  if (this != &other) {
    discard();
    readEnd_ = std::exchange(other.readEnd_, -1);
    writeEnd_ = std::exchange(other.writeEnd_, -1);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void BorrowedPipe::release() noexcept {
  if (readEnd_ < 0) return;
  workerPipes.giveBack({readEnd_, writeEnd_, capacity_});
  readEnd_ = writeEnd_ = -1;
  capacity_ = 0;
}

void BorrowedPipe::discard() noexcept {
  if (readEnd_ < 0) return;
  closeEnds({readEnd_, writeEnd_, capacity_});
  readEnd_ = writeEnd_ = -1;
  capacity_ = 0;
}

ssize_t BorrowedPipe::fillFrom(int socket) const {
  return ::splice(socket, nullptr, writeEnd_, nullptr, capacity_,
                  SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
}

ssize_t BorrowedPipe::drainInto(int socket, size_t bytes) const {
  return ::splice(readEnd_, nullptr, socket, nullptr, bytes, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
}

bool atUrgentMark(int socket) {
  int atMark = 0;
  return ::ioctl(socket, SIOCATMARK, &atMark) == 0 && atMark != 0;
}

}  // namespace quorvelin
