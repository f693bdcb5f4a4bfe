#include "tunnel/relay.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <optional>

#include "tunnel/buffer_pool.h"
#include "tunnel/idle_watch.h"
#include "tunnel/pipe_pool.h"
#include "tunnel/plain_relay.h"

namespace quorvelin {

namespace {

// The relay's two connections, shared by its two directions: whichever ends last, however it
// ends, closes them, so that neither direction can outlive what it uses. A direction parked
// between messages holds its share through the wait's handler alone.
struct RelayEnds {
  RelayEnds(const asio::any_io_executor& executor, std::unique_ptr<Connection> in,
            std::unique_ptr<Connection> to, RelayOptions options)
      : executor(executor),
        conn_in(std::move(in)),
        conn_to(std::move(to)),
        idle(executor, options.idleLimit),
        held(std::move(options.heldUntilEnd)),
        traffic(options.traffic) {}

  asio::any_io_executor executor;
  std::unique_ptr<Connection> conn_in;
  std::unique_ptr<Connection> conn_to;
  IdleWatch idle;
  // Released after the destructor has closed both connections.
  std::shared_ptr<void> held;
  Traffic* const traffic;

  ~RelayEnds() { closeBoth(); }
  void closeBoth() {
    conn_to->close();
    conn_in->close();
  }
};

enum class Way { clientToBackend, backendToClient };

Connection& sourceOf(RelayEnds& ends, Way way) {
  return way == Way::clientToBackend ? *ends.conn_in : *ends.conn_to;
}
Connection& sinkOf(RelayEnds& ends, Way way) {
  return way == Way::clientToBackend ? *ends.conn_to : *ends.conn_in;
}

Side sourceSide(Way way) { return way == Way::clientToBackend ? Side::client : Side::backend; }
Side sinkSide(Way way) { return way == Way::clientToBackend ? Side::backend : Side::client; }

// Counts what a direction read, to be written on.
void countRead(const RelayEnds& ends, Way way, size_t bytes) {
  if (!ends.traffic) return;
  way == Way::clientToBackend ? ends.traffic->toBackend(bytes) : ends.traffic->toClient(bytes);
}

template <typename Failure>
void noteFailure(const RelayEnds& ends, Side side, const Failure& failure) {
  if (ends.traffic) ends.traffic->failed(side, failure);
}

// What a direction moves in one turn before the worker's other connections get theirs.
constexpr size_t kBytesPerTurn = 1024 * 1024;

enum class Moved { drained, ended, failed };

// The source has ended: its end of stream goes on to the sink, the other direction goes on.
asio::awaitable<void> passEnd(RelayEnds& ends, Way way) {
  if (ends.traffic) ends.traffic->streamEnded(sourceSide(way));
  co_await sinkOf(ends, way).shutdownSend();
}

// Copies until the source has nothing more for now; at its end, passes the half-close on.
asio::awaitable<Moved> moveAvailable(RelayEnds& ends, Way way, BorrowedBuffer& buffer) {
  Connection& from = sourceOf(ends, way);
  Connection& to = sinkOf(ends, way);
  // Reads go on while they fill the buffer: the source likely holds more, and a read that finds
  // nothing costs no more than asking first. A short read has drained it.
  for (size_t moved = 0;; moved += buffer.span().size()) {
    // Where every read and write completes at once, the worker's other connections get their
    // turn all the same. A round that goes on has filled the whole buffer.
    if (moved >= kBytesPerTurn) {
      co_await asio::post(ends.executor, asio::use_awaitable);
      moved = 0;
    }
    const auto [readError, got] = co_await from.readAvailable(buffer.span());
    if (readError == std::errc::operation_would_block) co_return Moved::drained;
    if (readError) {
      noteFailure(ends, sourceSide(way), readError);
      co_return Moved::failed;
    }
    if (got == 0) {
      co_await passEnd(ends, way);
      co_return Moved::ended;
    }
    ends.idle.moved();
    countRead(ends, way, got);
    if (const std::error_code writeError = co_await to.writeAll(buffer.span().first(got))) {
      noteFailure(ends, sinkSide(way), writeError);
      co_return Moved::failed;
    }
    if (got < buffer.span().size()) co_return Moved::drained;
  }
}

void parkDirection(const std::shared_ptr<RelayEnds>& ends, Way way);
void runTurn(const std::shared_ptr<RelayEnds>& ends, Way way) noexcept;

// What a turn that could not finish at once leaves to finishTurn.
enum class Unfinished { read, write, end };

// The rest of a turn that could not finish at once, in a coroutine: the write the sink did not
// take, or the end of stream the source read, then reads and writes that wait as they need to,
// until the source is drained and the direction parks again, or until it ends. A failed read or
// write ends both connections at once, and so does a throw (a buffer that cannot be had, say):
// like any failure inside a relay it only ends the relay, and the other direction's pending
// wait fails with it.
asio::awaitable<void> finishTurn(std::shared_ptr<RelayEnds> ends, Way way, BorrowedBuffer buffer,
                                 Unfinished unfinished, std::span<const char> unwritten) {
  Connection& to = sinkOf(*ends, way);
  try {
    if (unfinished == Unfinished::end) {
      buffer.release();
      co_await passEnd(*ends, way);
      co_return;
    }
    const bool writePending = unfinished == Unfinished::write;
    std::error_code writeError;
    if (writePending) writeError = co_await to.writeAll(unwritten);
    if (writeError) noteFailure(*ends, sinkSide(way), writeError);
    if (!writeError) {
      const Moved moved = co_await moveAvailable(*ends, way, buffer);
      if (moved == Moved::ended) co_return;
      if (moved == Moved::drained) {
        buffer.release();
        parkDirection(ends, way);
        co_return;
      }
    }
  } catch (...) {
  }
  ends->closeBoth();
}

enum class TurnEnd { goesOn, failed };

// Moves the pipe's bytes into the sink as far as it takes them now; false on a failure, with
// errno set (0 for a sink that took nothing).
bool spliceOut(BorrowedPipe& pipe, size_t& inPipe, int sink) {
  while (inPipe > 0) {
    const ssize_t sent = pipe.drainInto(sink, inPipe);
    if (sent < 0 && errno == EAGAIN) return true;
    if (sent == 0) errno = 0;
    if (sent <= 0) return false;
    inPipe -= static_cast<size_t>(sent);
  }
  return true;
}

// What a splicing turn left in the pipe, written once the sink takes more; then the turn goes
// on. The sink's descriptor is asked for again after every wait: the relay may have ended
// meanwhile, and its number may already be another socket's. A failure ends both, and the
// pipe's bytes go with it.
asio::awaitable<void> finishSplice(std::shared_ptr<RelayEnds> ends, Way way, BorrowedPipe pipe,
                                   size_t inPipe) {
  Connection& to = sinkOf(*ends, way);
  try {
    while (inPipe > 0) {
      if (const std::error_code waitError = co_await to.waitWritable()) {
        noteFailure(*ends, sinkSide(way), waitError);
        break;
      }
      const int sink = to.spliceSink();
      if (sink < 0 || !spliceOut(pipe, inPipe, sink)) {
        noteFailure(*ends, sinkSide(way), sink < 0 ? 0 : errno);
        break;
      }
      ends->idle.moved();
    }
  } catch (...) {
  }
  if (inPipe > 0) {
    ends->closeBoth();
    co_return;
  }
  pipe.release();
  runTurn(ends, way);
}

// Moves what the source has through a pipe, inside the kernel, while both ends leave their bytes
// to it, and parks the direction when the source is drained. Nothing where the source does not
// splice what comes next, a kernel TLS record without data (an alert), an urgent byte or its
// end: the turn reads that through the connection instead, which passes the end on.
std::optional<TurnEnd> spliceNow(const std::shared_ptr<RelayEnds>& ends, Way way, int source,
                                 int sink) {
  BorrowedPipe pipe = BorrowedPipe::take();
  if (!pipe) return std::nullopt;
  for (size_t moved = 0; moved < kBytesPerTurn;) {
    // On until the source has nothing: kernel TLS hands over one record per splice.
    const ssize_t got = pipe.fillFrom(source);
    // A turn's first splice follows a readiness report: nothing then means an urgent byte,
    // which the read below gets past.
    const bool urgent = got < 0 && errno == EAGAIN && moved == 0 && atUrgentMark(source);
    if (got < 0 && errno == EAGAIN && !urgent) {
      pipe.release();
      parkDirection(ends, way);
      return TurnEnd::goesOn;
    }
    if (got == 0 || urgent || (got < 0 && errno == EINVAL)) {
      pipe.release();
      return std::nullopt;
    }
    if (got < 0) {
      noteFailure(*ends, sourceSide(way), errno);
      return TurnEnd::failed;
    }
    ends->idle.moved();
    countRead(*ends, way, static_cast<size_t>(got));
    size_t inPipe = static_cast<size_t>(got);
    if (!spliceOut(pipe, inPipe, sink)) {
      noteFailure(*ends, sinkSide(way), errno);
      return TurnEnd::failed;
    }
    if (inPipe > 0) {
      asio::co_spawn(ends->executor, finishSplice(ends, way, std::move(pipe), inPipe),
                     asio::detached);
      return TurnEnd::goesOn;
    }
    moved += static_cast<size_t>(got);
  }
  pipe.release();
  asio::post(ends->executor, [ends, way] { runTurn(ends, way); });
  return TurnEnd::goesOn;
}

// Moves what the source has without a coroutine while reads and writes complete at once, as
// they nearly always do, and parks the direction when the source is drained. The sink's short
// write, the source's end and a handshake still to run go on in finishTurn.
TurnEnd moveNow(const std::shared_ptr<RelayEnds>& ends, Way way) {
  Connection& from = sourceOf(*ends, way);
  Connection& to = sinkOf(*ends, way);
  const int source = from.spliceSource();
  const int sink = to.spliceSink();
  if (source >= 0 && sink >= 0) {
    if (const std::optional<TurnEnd> spliced = spliceNow(ends, way, source, sink)) return *spliced;
  }
  BorrowedBuffer buffer = BorrowedBuffer::take();
  for (size_t moved = 0; moved < kBytesPerTurn;) {
    const auto [readError, got] = from.readNow(buffer.span());
    if (readError == std::errc::operation_would_block) {
      buffer.release();
      parkDirection(ends, way);
      return TurnEnd::goesOn;
    }
    if (readError == std::errc::operation_in_progress || (!readError && got == 0)) {
      // The end already read is passed on without a second read of the source.
      const Unfinished rest = readError ? Unfinished::read : Unfinished::end;
      asio::co_spawn(ends->executor, finishTurn(ends, way, std::move(buffer), rest, {}),
                     asio::detached);
      return TurnEnd::goesOn;
    }
    if (readError) {
      noteFailure(*ends, sourceSide(way), readError);
      return TurnEnd::failed;
    }
    ends->idle.moved();
    countRead(*ends, way, got);
    const std::span<const char> data = buffer.span().first(got);
    const Connection::ImmediateWrite written = to.writeNow(data);
    if (written.error) {
      noteFailure(*ends, sinkSide(way), written.error);
      return TurnEnd::failed;
    }
    if (!written.finished) {
      asio::co_spawn(
          ends->executor,
          finishTurn(ends, way, std::move(buffer), Unfinished::write, data.subspan(written.taken)),
          asio::detached);
      return TurnEnd::goesOn;
    }
    if (got < buffer.span().size()) {
      buffer.release();
      parkDirection(ends, way);
      return TurnEnd::goesOn;
    }
    moved += got;
  }
  asio::post(ends->executor, [ends, way] { runTurn(ends, way); });
  return TurnEnd::goesOn;
}

// A direction's turn, from the wait's handler once its source has something.
void runTurn(const std::shared_ptr<RelayEnds>& ends, Way way) noexcept {
  try {
    if (moveNow(ends, way) == TurnEnd::goesOn) return;
  } catch (...) {
  }
  ends->closeBoth();
}

void parkDirection(const std::shared_ptr<RelayEnds>& ends, Way way) {
  sourceOf(*ends, way).whenReadable([ends, way](std::error_code waitError) {
    if (waitError) {
      noteFailure(*ends, sourceSide(way), waitError);
      return ends->closeBoth();
    }
    runTurn(ends, way);
  });
}

// Closes both connections once nothing has moved for the limit; it holds no share of the relay,
// which ends, and cancels the wait, as soon as both directions are over.
void watchIdle(const std::shared_ptr<RelayEnds>& ends) {
  ends->idle.wait([weak = std::weak_ptr<RelayEnds>(ends)](const std::error_code& ec) {
    const std::shared_ptr<RelayEnds> relay = weak.lock();
    if (ec || !relay) return;
    if (relay->idle.expired()) {
      if (relay->traffic) relay->traffic->end(Ending::idleTimeout);
      return relay->closeBoth();
    }
    watchIdle(relay);
  });
}

}  // namespace

void pipeAndClose(const asio::any_io_executor& executor, std::unique_ptr<Connection> conn_in,
                  std::unique_ptr<Connection> conn_to, RelayOptions options) {
  auto* const plainIn = dynamic_cast<TcpConnection*>(conn_in.get());
  auto* const plainTo = dynamic_cast<TcpConnection*>(conn_to.get());
  if (plainIn && plainTo) {
    relayPlain(plainIn->releaseSocket(), plainTo->releaseSocket(), std::move(options));
    return;
  }
  const auto ends = std::make_shared<RelayEnds>(executor, std::move(conn_in), std::move(conn_to),
                                                std::move(options));
  if (ends->idle.enabled()) watchIdle(ends);
  // Both wait without a coroutine until their source has something; a TLS source runs its
  // handshake first, holding no buffer meanwhile.
  try {
    parkDirection(ends, Way::backendToClient);
    parkDirection(ends, Way::clientToBackend);
  } catch (...) {
    // A direction that did start must not wait alone for its peer.
    ends->closeBoth();
    throw;
  }
}

}  // namespace quorvelin
