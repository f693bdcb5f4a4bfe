#include "tunnel/plain_relay.h"

#include <asio/post.hpp>
#include <cerrno>
#include <utility>

#include "tunnel/buffer_pool.h"
#include "tunnel/connection.h"
#include "tunnel/idle_watch.h"
#include "tunnel/pipe_pool.h"

namespace quorvelin {

namespace {

using asio::ip::tcp;

// What a direction moves in one go before the worker's other connections get their turn.
constexpr size_t kBytesPerTurn = 1024 * 1024;

enum class Filled { some, wouldBlock, endOfStream, failure };
enum class Drained { all, wouldBlock, failure };

class PlainRelay;

// One direction of a relay. It reads its source until the kernel has nothing more before it
// waits: each wait is a round trip through the event loop, and bytes already queued need none.
class Direction {
 public:
  Direction(PlainRelay& relay, tcp::socket& from, tcp::socket& to, Side source, Traffic* traffic)
      : relay_(relay), from_(from), to_(to), source_(source), traffic_(traffic) {}
  Direction(const Direction&) = delete;
  Direction& operator=(const Direction&) = delete;

  PlainRelay& relay() { return relay_; }

  // Moves bytes until the source has no more for now or the destination takes no more. Like
  // every failure, a throw (no memory for the next wait, say) ends the relay.
  void resume(const std::error_code& waitError) noexcept {
    if (waitError) return fail(source_, waitError.value());
    try {
      forward();
    } catch (...) {
      fail(source_, 0);
    }
  }

 private:
  void forward();
  Filled fill();
  Filled copyIn();
  Drained drain();
  void waitReadable();
  void waitWritable();
  void end();
  void fail(Side side, int error) noexcept;
  Side sink() const { return source_ == Side::client ? Side::backend : Side::client; }
  void count(size_t bytes) {
    if (!traffic_) return;
    source_ == Side::client ? traffic_->toBackend(bytes) : traffic_->toClient(bytes);
  }

  PlainRelay& relay_;
  tcp::socket& from_;
  tcp::socket& to_;
  const Side source_;
  Traffic* const traffic_;
  // The system's error of the last failed fill or drain.
  int failure_ = 0;
  // Held only while bytes are in flight: the bytes read from the source and not yet written.
  BorrowedPipe pipe_;
  BorrowedBuffer buffer_;
  size_t inFlight_ = 0;
  size_t written_ = 0;  // of the buffer's bytes, when copying
  bool spliceRefused_ = false;
  // This turn comes from a readable wait: a splice that finds nothing then stands at an urgent
  // byte. Asked only then, so that draining the source costs no extra system call.
  bool reportedReadable_ = false;
};

// Both sockets and both directions in one allocation. It lives while a direction has a wait or
// a turn pending and ends, closing the backend, then the client, when the last is over: when
// both directions have ended, or when the worker's loop is torn down with waits still pending.
class PlainRelay {
 public:
  PlainRelay(tcp::socket client, tcp::socket backend, RelayOptions options)
      : client_(std::move(client)),
        backend_(std::move(backend)),
        toBackend_(*this, client_, backend_, Side::client, options.traffic),
        toClient_(*this, backend_, client_, Side::backend, options.traffic),
        idle_(client_.get_executor(), options.idleLimit),
        held_(std::move(options.heldUntilEnd)),
        traffic_(options.traffic) {}

  void start() {
    // Splices need non-blocking descriptors: the kernel reads the mode from them.
    makeNonBlocking(client_);
    makeNonBlocking(backend_);
    claim();
    if (idle_.enabled()) watchIdle();
    toClient_.resume({});
    toBackend_.resume({});
    unclaim();
  }

  void claim() { ++claims_; }
  void unclaim() noexcept {
    --claims_;
    // The idle watch alone is left: both directions are over.
    if (claims_ == 1 && watching_) idle_.cancel();
    if (claims_ > 0) return;
    closeBoth();
    delete this;
  }
  void moved() { idle_.moved(); }

 private:
  void closeBoth() noexcept {
    std::error_code ignored;
    backend_.close(ignored);
    client_.close(ignored);
  }

  // Holds a claim while it waits; closing both sockets ends the directions' waits.
  void watchIdle() {
    claim();
    watching_ = true;
    idle_.wait([this](const std::error_code& ec) {
      if (!ec && !idle_.expired() && claims_ > 1) {
        watching_ = false;
        unclaim();
        return watchIdle();
      }
      if (!ec && claims_ > 1) {
        if (traffic_) traffic_->end(Ending::idleTimeout);
        closeBoth();
      }
      watching_ = false;
      unclaim();
    });
  }

  tcp::socket client_;
  tcp::socket backend_;
  Direction toBackend_;
  Direction toClient_;
  IdleWatch idle_;
  // Released with the relay, after both sockets are closed.
  std::shared_ptr<void> held_;
  Traffic* const traffic_;
  int claims_ = 0;
  bool watching_ = false;
};

// What a pending wait or turn calls back, holding a claim on the relay until it is done.
class Resume {
 public:
  explicit Resume(Direction& direction) : direction_(&direction) { direction.relay().claim(); }
  Resume(Resume&& other) noexcept : direction_(std::exchange(other.direction_, nullptr)) {}
  Resume(const Resume&) = delete;
  Resume& operator=(const Resume&) = delete;
  ~Resume() {
    if (direction_) direction_->relay().unclaim();
  }

  void operator()(const std::error_code& waitError) const { direction_->resume(waitError); }
  void operator()() const { direction_->resume({}); }

 private:
  Direction* direction_;
};

bool spliceUnsupported(int error) { return error == EINVAL || error == ENOSYS; }

void Direction::forward() {
  for (size_t moved = 0; moved < kBytesPerTurn;) {
    if (inFlight_ == 0) {
      switch (fill()) {
        case Filled::some:
          if (moved == 0) relay_.moved();
          moved += inFlight_;
          count(inFlight_);
          break;
        case Filled::wouldBlock:
          pipe_.release();
          buffer_.release();
          return waitReadable();
        case Filled::endOfStream:
          pipe_.release();
          buffer_.release();
          return end();
        case Filled::failure:
          return fail(source_, failure_);
      }
    }
    switch (drain()) {
      case Drained::all:
        break;
      case Drained::wouldBlock:
        return waitWritable();
      case Drained::failure:
        return fail(sink(), failure_);
    }
  }
  pipe_.release();
  buffer_.release();
  asio::post(from_.get_executor(), Resume(*this));
}

// Brings the next bytes of the source into the pipe, or into the buffer where splicing fails.
Filled Direction::fill() {
  const bool reportedReadable = std::exchange(reportedReadable_, false);
  if (spliceRefused_) return copyIn();
  if (!pipe_) pipe_ = BorrowedPipe::take();
  if (!pipe_) return copyIn();  // no pipe for now: the next fill tries again
  const ssize_t got = pipe_.fillFrom(from_.native_handle());
  if (got > 0) {
    inFlight_ = static_cast<size_t>(got);
    return Filled::some;
  }
  if (got == 0) return Filled::endOfStream;
  if (errno == EAGAIN) {
    if (!reportedReadable || !atUrgentMark(from_.native_handle())) return Filled::wouldBlock;
    pipe_.release();
    return copyIn();
  }
  if (!spliceUnsupported(errno)) {
    failure_ = errno;
    return Filled::failure;
  }
  spliceRefused_ = true;
  pipe_.release();
  return copyIn();
}

Filled Direction::copyIn() {
  if (!buffer_) buffer_ = BorrowedBuffer::take();
  std::error_code ec;
  const size_t got = from_.read_some(asio::buffer(buffer_.span().data(), kCopyBufferSize), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return Filled::wouldBlock;
  if (ec == asio::error::eof) return Filled::endOfStream;
  if (ec) {
    failure_ = ec.value();
    return Filled::failure;
  }
  inFlight_ = got;
  written_ = 0;
  return Filled::some;
}

// Writes what is in flight to the destination, as far as it takes it now.
Drained Direction::drain() {
  while (inFlight_ > 0) {
    size_t sent = 0;
    if (pipe_) {
      const ssize_t spliced = pipe_.drainInto(to_.native_handle(), inFlight_);
      if (spliced < 0 && errno == EAGAIN) return Drained::wouldBlock;
      if (spliced <= 0) {
        failure_ = spliced < 0 ? errno : 0;
        return Drained::failure;
      }
      sent = static_cast<size_t>(spliced);
    } else {
      std::error_code ec;
      sent = to_.write_some(asio::buffer(buffer_.span().data() + written_, inFlight_), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again)
        return Drained::wouldBlock;
      if (ec) {
        failure_ = ec.value();
        return Drained::failure;
      }
      written_ += sent;
    }
    inFlight_ -= sent;
  }
  return Drained::all;
}

void Direction::waitReadable() {
  from_.async_wait(tcp::socket::wait_read, Resume(*this));
  reportedReadable_ = true;
}

void Direction::waitWritable() { to_.async_wait(tcp::socket::wait_write, Resume(*this)); }

// The source has ended: its end of stream goes on to the destination, the other direction
// goes on.
void Direction::end() {
  if (traffic_) traffic_->streamEnded(source_);
  std::error_code ignored;
  to_.shutdown(tcp::socket::shutdown_send, ignored);
}

// A failure ends both directions: closing the sockets fails the other direction's wait. Bytes
// still in the pipe are dropped with it.
void Direction::fail(Side side, int error) noexcept {
  if (traffic_) traffic_->failed(side, error);
  std::error_code ignored;
  to_.close(ignored);
  from_.close(ignored);
  pipe_.discard();
  buffer_.release();
  inFlight_ = 0;
}

}  // namespace

void relayPlain(tcp::socket client, tcp::socket backend, RelayOptions options) {
  (new PlainRelay(std::move(client), std::move(backend), std::move(options)))->start();
}

}  // namespace quorvelin
