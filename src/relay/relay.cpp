#include "relay/relay.h"

#include <asio/post.hpp>
#include <cerrno>
#include <utility>

#include "base/invariant.h"
#include "relay/buffer_pool.h"
#include "relay/idle_watch.h"
#include "relay/pipe_pool.h"

namespace quorvelin {

namespace {

using Wait = Connection::Wait;
using Step = Connection::Step;

// What a direction moves in one go before the worker's other connections get their turn.
constexpr size_t kBytesPerTurn = 1024 * 1024;

enum class Filled { some, wait, endOfStream, failure };
enum class Drained { all, wait, failure };

class Relay;

std::error_code systemError(int error) { return {error, std::system_category()}; }

// One direction of a relay. It reads its source until it has nothing more before it waits: each
// wait is a round trip through the event loop, and bytes already queued need none. Every wait
// and every turn it posts holds it, and through it the relay.
class Direction final : public Connection::Waiter {
 public:
  Direction(Relay& relay, Connection& from, Connection& to, Side source, Traffic* traffic)
      : relay_(relay), from_(from), to_(to), source_(source), traffic_(traffic) {}
  Direction(const Direction&) = delete;
  Direction& operator=(const Direction&) = delete;

  void hold() noexcept override;
  void release() noexcept override;
  // Moves bytes until the source has no more for now or the destination takes no more; goes on
  // ending the destination's sending side where that had to wait. Like every failure, a throw
  // (no memory for the next wait, say) ends the relay.
  void ready(const std::error_code& waitError) noexcept override {
    if (waitError) return fail(waitingOn_, waitError);
    try {
      ending_ ? end() : forward();
    } catch (...) {
      fail(source_, {});
    }
  }

 private:
  void forward();
  Filled fill();
  Filled copyIn();
  Drained drain();
  Drained spliceOut();
  Drained copyOut();
  // With nothing in flight, the pipe and the buffer go back to the worker's pools.
  void holdNothing() {
    pipe_.release();
    buffer_.release();
  }
  void waitOn(Connection& connection, Side side, Wait what);
  void end();
  void fail(Side side, const std::error_code& error) noexcept;
  Side sink() const { return source_ == Side::client ? Side::backend : Side::client; }
  void count(size_t bytes) {
    if (!traffic_) return;
    source_ == Side::client ? traffic_->toBackend(bytes) : traffic_->toClient(bytes);
  }

  Relay& relay_;
  Connection& from_;
  Connection& to_;
  const Side source_;
  Traffic* const traffic_;
  // Of the last fill or drain that did not finish.
  std::error_code failure_;
  Wait wait_ = Wait::none;
  Side waitingOn_ = Side::client;
  // Held only while bytes are in flight: the bytes read from the source and not yet written.
  BorrowedPipe pipe_;
  BorrowedBuffer buffer_;
  size_t inFlight_ = 0;
  size_t written_ = 0;  // of the buffer's bytes, when copying
  // The destination asked to be written to again after its wait, with what is left or nothing:
  // it keeps bytes it took to send first.
  bool writeAgain_ = false;
  bool ending_ = false;
  bool spliceRefused_ = false;
  // This turn comes from a readable wait: a splice that finds nothing then stands at an urgent
  // byte. Asked only then, so that draining the source costs no extra system call.
  bool reportedReadable_ = false;
};

// Both connections and both directions in one allocation. It lives while a direction has a wait
// or a turn pending and ends, closing the backend, then the client, when the last is over: when
// both directions have ended, or when the worker's loop is torn down with waits still pending.
class Relay {
 public:
  Relay(const asio::any_io_executor& executor, std::unique_ptr<Connection> client,
        std::unique_ptr<Connection> backend, RelayOptions options)
      : held_(std::move(options.heldUntilEnd)),
        traffic_(options.traffic),
        executor_(executor),
        client_(std::move(client)),
        backend_(std::move(backend)),
        idle_(executor, options.idleLimit),
        toBackend_(*this, *client_, *backend_, Side::client, options.traffic),
        toClient_(*this, *backend_, *client_, Side::backend, options.traffic) {}

  void start() {
    claim();
    if (idle_.enabled()) {
      try {
        watchIdle();
      } catch (...) {
        closeBoth();
      }
    }
    toClient_.ready({});
    toBackend_.ready({});
    unclaim();
  }

  void claim() { ++claims_; }
  void unclaim() noexcept {
    QV_INVARIANT(claims_ > 0);
    --claims_;
    // The idle watch alone is left: both directions are over.
    if (claims_ == 1 && watching_) idle_.cancel();
    if (claims_ > 0) return;
    closeBoth();
    delete this;
  }
  void moved() { idle_.moved(); }
  void directionEnded() {
    QV_INVARIANT(ended_ < 2);
    ++ended_;
  }
  bool bothEnded() const { return ended_ == 2; }
  const asio::any_io_executor& executor() const { return executor_; }
  // Ends both directions: their pending waits fail.
  void closeBoth() noexcept {
    backend_->close();
    client_->close();
  }

 private:
  // Holds a claim while it waits; closing both connections ends the directions' waits.
  void watchIdle() {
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
    claim();
    watching_ = true;
  }

  // Released last, after both connections are closed and gone.
  std::shared_ptr<void> held_;
  Traffic* const traffic_;
  asio::any_io_executor executor_;
  std::unique_ptr<Connection> client_;
  std::unique_ptr<Connection> backend_;
  IdleWatch idle_;
  Direction toBackend_;
  Direction toClient_;
  int claims_ = 0;
  int ended_ = 0;  // directions that read their source's end
  bool watching_ = false;
};

void Direction::hold() noexcept { relay_.claim(); }
void Direction::release() noexcept { relay_.unclaim(); }

bool spliceUnsupported(int error) { return error == ENOSYS; }

void Direction::forward() {
  for (size_t moved = 0; moved < kBytesPerTurn;) {
    if (inFlight_ == 0 && !writeAgain_) {
      switch (fill()) {
        case Filled::some:
          if (moved == 0) relay_.moved();
          moved += inFlight_;
          count(inFlight_);
          break;
        case Filled::wait:
          holdNothing();
          reportedReadable_ = wait_ == Wait::readable;
          return waitOn(from_, source_, wait_);
        case Filled::endOfStream:
          holdNothing();
          return end();
        case Filled::failure:
          return fail(source_, failure_);
      }
    }
    switch (drain()) {
      case Drained::all:
        break;
      case Drained::wait:
        // What the destination took and keeps needs no buffer here.
        if (inFlight_ == 0) buffer_.release();
        return waitOn(to_, sink(), wait_);
      case Drained::failure:
        return fail(sink(), failure_);
    }
  }
  holdNothing();
  asio::post(relay_.executor(),
             [resume = Connection::ReadyHandler(*this)] { resume(std::error_code()); });
}

// Brings the next bytes of the source into the pipe where both ends leave their bytes to the
// kernel, else into the buffer through the connection. A splice that cannot take what comes next
// leaves it to the connection: a kernel TLS record without data (an alert), the urgent byte it
// stops at.
Filled Direction::fill() {
  // A fill never overwrites bytes in flight.
  QV_INVARIANT(inFlight_ == 0 && !writeAgain_);
  const bool reportedReadable = std::exchange(reportedReadable_, false);
  const int source = spliceRefused_ ? -1 : from_.spliceSource();
  if (source < 0 || to_.spliceSink() < 0) return copyIn();
  if (!pipe_) pipe_ = BorrowedPipe::take();
  if (!pipe_) return copyIn();  // no pipe for now: the next fill tries again
  const ssize_t got = pipe_.fillFrom(source);
  if (got > 0) {
    QV_INVARIANT(pipe_);
    inFlight_ = static_cast<size_t>(got);
    return Filled::some;
  }
  if (got == 0) return Filled::endOfStream;
  if (errno == EAGAIN) {
    if (!reportedReadable || !atUrgentMark(source)) {
      wait_ = Wait::readable;
      return Filled::wait;
    }
    return copyIn();
  }
  if (errno == EINVAL) return copyIn();
  if (!spliceUnsupported(errno)) {
    failure_ = systemError(errno);
    return Filled::failure;
  }
  spliceRefused_ = true;
  return copyIn();
}

Filled Direction::copyIn() {
  pipe_.release();  // empty: nothing is in flight
  if (!buffer_) buffer_ = BorrowedBuffer::take();
  const Step step = from_.read(buffer_.span());
  if (step.error) {
    failure_ = step.error;
    return Filled::failure;
  }
  if (step.wait != Wait::none) {
    wait_ = step.wait;
    return Filled::wait;
  }
  if (step.bytes == 0) return Filled::endOfStream;
  QV_INVARIANT(step.bytes <= buffer_.span().size());
  inFlight_ = step.bytes;
  written_ = 0;
  return Filled::some;
}

// Writes what is in flight to the destination, as far as it takes it now.
Drained Direction::drain() { return pipe_ ? spliceOut() : copyOut(); }

Drained Direction::spliceOut() {
  while (inFlight_ > 0) {
    // Asked again each time: the relay may have ended while this direction waited.
    const int sink = to_.spliceSink();
    const ssize_t spliced = sink < 0 ? 0 : pipe_.drainInto(sink, inFlight_);
    if (spliced < 0 && errno == EAGAIN) {
      wait_ = Wait::writable;
      return Drained::wait;
    }
    if (spliced <= 0) {
      failure_ = systemError(spliced < 0 ? errno : 0);
      return Drained::failure;
    }
    QV_INVARIANT(static_cast<size_t>(spliced) <= inFlight_);
    inFlight_ -= static_cast<size_t>(spliced);
  }
  return Drained::all;
}

Drained Direction::copyOut() {
  while (inFlight_ > 0 || writeAgain_) {
    // With nothing left in flight the buffer went back to the pool during the wait: the
    // destination is asked to send what it kept, with no bytes of ours.
    QV_INVARIANT(inFlight_ == 0 || (buffer_ && written_ + inFlight_ <= buffer_.span().size()));
    const std::span<const char> rest =
        inFlight_ > 0 ? buffer_.span().subspan(written_, inFlight_) : std::span<const char>();
    const Step step = to_.write(rest);
    if (step.error) {
      failure_ = step.error;
      return Drained::failure;
    }
    // A destination takes at most what it is given, or the bytes behind would be skipped.
    QV_INVARIANT(step.bytes <= rest.size());
    written_ += step.bytes;
    inFlight_ -= step.bytes;
    writeAgain_ = step.wait != Wait::none;
    if (writeAgain_) {
      wait_ = step.wait;
      return Drained::wait;
    }
  }
  return Drained::all;
}

void Direction::waitOn(Connection& connection, Side side, Wait what) {
  QV_INVARIANT(what != Wait::none);
  waitingOn_ = side;
  connection.wait(what, Connection::ReadyHandler(*this));
}

// The source has ended: its end of stream goes on to the destination, the other direction
// goes on.
void Direction::end() {
  // The end of stream goes on only behind every byte read before it.
  QV_INVARIANT(inFlight_ == 0);
  if (!ending_) {
    ending_ = true;
    relay_.directionEnded();
    if (traffic_) traffic_->streamEnded(source_);
  }
  // Once both directions have ended, the relay closes both connections.
  const Step step = to_.shutdownSend(relay_.bothEnded());
  if (step.wait != Wait::none) waitOn(to_, sink(), step.wait);
}

// A failure ends both directions: closing the connections fails the other direction's wait.
// Bytes still in the pipe are dropped with it.
void Direction::fail(Side side, const std::error_code& error) noexcept {
  if (traffic_) traffic_->failed(side, error);
  relay_.closeBoth();
  pipe_.discard();
  buffer_.release();
  inFlight_ = 0;
  writeAgain_ = false;
}

}  // namespace

void pipeAndClose(const asio::any_io_executor& executor, std::unique_ptr<Connection> conn_in,
                  std::unique_ptr<Connection> conn_to, RelayOptions options) {
  (new Relay(executor, std::move(conn_in), std::move(conn_to), std::move(options)))->start();
}

}  // namespace quorvelin
