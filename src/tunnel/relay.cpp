#include "tunnel/relay.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <memory>

#include "tunnel/buffer_pool.h"
#include "tunnel/plain_relay.h"

namespace quorvelin {

namespace {

// The relay's two connections, shared by its two directions: whichever ends last, however it
// ends, closes them, so that neither direction can outlive what it uses.
struct RelayEnds {
  std::unique_ptr<Connection> conn_in;
  std::unique_ptr<Connection> conn_to;

  ~RelayEnds() {
    conn_to->close();
    conn_in->close();
  }
};

enum class Way { clientToBackend, backendToClient };

// Copies until the source ends, then passes the half-close on. A failed read or write ends both
// connections at once, and so does a throw (a buffer that cannot be had, say): like any failure
// inside a relay it only ends the relay, and the other direction's pending wait fails with it.
asio::awaitable<void> relayDirection(std::shared_ptr<RelayEnds> ends, Way way) {
  Connection& from = way == Way::clientToBackend ? *ends->conn_in : *ends->conn_to;
  Connection& to = way == Way::clientToBackend ? *ends->conn_to : *ends->conn_in;
  try {
    for (;;) {
      const std::error_code waitError = co_await from.waitReadable();
      if (waitError) break;
      const BorrowedBuffer buffer = BorrowedBuffer::take();
      // Reads go on while they fill the buffer: the source likely holds more, and a read that
      // finds nothing costs no more than asking first. A short read has drained it.
      std::error_code failure;
      for (;;) {
        const auto [readError, got] = co_await from.readAvailable(buffer.span());
        if (readError == std::errc::operation_would_block) break;
        failure = readError;
        if (readError) break;
        if (got == 0) {
          co_await to.shutdownSend();
          co_return;
        }
        failure = co_await to.writeAll(buffer.span().first(got));
        if (failure || got < buffer.span().size()) break;
      }
      if (failure) break;
    }
  } catch (...) {
  }
  to.close();
  from.close();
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
  const auto ends = std::make_shared<RelayEnds>(std::move(conn_in), std::move(conn_to));
  try {
    asio::co_spawn(executor, relayDirection(ends, Way::backendToClient), asio::detached);
    asio::co_spawn(executor, relayDirection(ends, Way::clientToBackend), asio::detached);
  } catch (...) {
    // A direction that did start must not wait alone for its peer.
    ends->conn_to->close();
    ends->conn_in->close();
    throw;
  }
}

}  // namespace quorvelin
