#include "tunnel/relay.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <memory>

#include "tunnel/buffer_pool.h"
#include "tunnel/plain_relay.h"

namespace quorvelin {

namespace {

// The relay's two connections, shared by its two directions: whichever ends last, however it
// ends, closes them, so that neither direction can outlive what it uses. A direction parked
// between messages holds its share through the wait's handler alone.
struct RelayEnds {
  asio::any_io_executor executor;
  std::unique_ptr<Connection> conn_in;
  std::unique_ptr<Connection> conn_to;

  ~RelayEnds() { closeBoth(); }
  void closeBoth() {
    conn_to->close();
    conn_in->close();
  }
};

enum class Way { clientToBackend, backendToClient };
enum class Moved { drained, ended, failed };

// Copies until the source has nothing more for now; at its end, passes the half-close on.
asio::awaitable<Moved> moveAvailable(Connection& from, Connection& to) {
  const BorrowedBuffer buffer = BorrowedBuffer::take();
  // Reads go on while they fill the buffer: the source likely holds more, and a read that finds
  // nothing costs no more than asking first. A short read has drained it.
  for (;;) {
    const auto [readError, got] = co_await from.readAvailable(buffer.span());
    if (readError == std::errc::operation_would_block) co_return Moved::drained;
    if (readError) co_return Moved::failed;
    if (got == 0) {
      co_await to.shutdownSend();
      co_return Moved::ended;
    }
    if (co_await to.writeAll(buffer.span().first(got))) co_return Moved::failed;
    if (got < buffer.span().size()) co_return Moved::drained;
  }
}

void parkDirection(const std::shared_ptr<RelayEnds>& ends, Way way);

// One turn of a direction, once its source has something: it moves what has come and parks
// until more comes. A failed read or write ends both connections at once, and so does a throw (a
// buffer that cannot be had, say): like any failure inside a relay it only ends the relay, and
// the other direction's pending wait fails with it.
asio::awaitable<void> relayDirection(std::shared_ptr<RelayEnds> ends, Way way) {
  Connection& from = way == Way::clientToBackend ? *ends->conn_in : *ends->conn_to;
  Connection& to = way == Way::clientToBackend ? *ends->conn_to : *ends->conn_in;
  try {
    const Moved moved = co_await moveAvailable(from, to);
    if (moved == Moved::ended) co_return;
    if (moved == Moved::drained) {
      parkDirection(ends, way);
      co_return;
    }
  } catch (...) {
  }
  to.close();
  from.close();
}

void resumeDirection(const std::shared_ptr<RelayEnds>& ends, Way way,
                     std::error_code waitError) noexcept {
  if (!waitError) {
    try {
      asio::co_spawn(ends->executor, relayDirection(ends, way), asio::detached);
      return;
    } catch (...) {
    }
  }
  ends->closeBoth();
}

void parkDirection(const std::shared_ptr<RelayEnds>& ends, Way way) {
  Connection& from = way == Way::clientToBackend ? *ends->conn_in : *ends->conn_to;
  from.whenReadable(
      [ends, way](std::error_code waitError) { resumeDirection(ends, way, waitError); });
}

}  // namespace

void pipeAndClose(const asio::any_io_executor& executor, std::unique_ptr<Connection> conn_in,
                  std::unique_ptr<Connection> conn_to) {
  auto* const plainIn = dynamic_cast<TcpConnection*>(conn_in.get());
  auto* const plainTo = dynamic_cast<TcpConnection*>(conn_to.get());
  if (plainIn && plainTo) {
    relayPlain(plainIn->releaseSocket(), plainTo->releaseSocket());
    return;
  }
  const auto ends = std::make_shared<RelayEnds>(executor, std::move(conn_in), std::move(conn_to));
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
