#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <cerrno>

#include "net/readiness.h"
#include "net/socket_wait.h"
#include "tls/connection.h"
#include "tls/library_calls.h"

namespace quorvelin {

asio::awaitable<std::error_code> TlsConnection::waitReadable() {
  // The handshake comes first, and without a buffer: a client that stalls in it holds none.
  if (!handshakeDone()) {
    const std::error_code handshakeError = co_await ensureHandshake();
    if (handshakeError) co_return handshakeError;
  }
  // Undecrypted bytes the library holds may complete a record without the socket.
  bool socketFirst = SSL_has_pending(ssl_.get()) != 1;
  bool recordsTakenIn = false;
  for (;;) {
    if (closed_) co_return asio::error::operation_aborted;
    // An end already met is readable: the socket may never become readable again.
    if (streamEnd_ || SSL_pending(ssl_.get()) > 0) co_return std::error_code();
    if (socketFirst) {
      // The library gives its read buffer back after data only; after a session ticket or a key
      // update it would keep it for as long as the peer stays silent.
      if (recordsTakenIn) SSL_free_buffers(ssl_.get());
      if (!bytesQueued(socket_, socketReads_.drained)) {
        // The library's last read may be from an earlier turn of the loop.
        const std::error_code waitError = co_await waitForSocket(SSL_ERROR_WANT_READ, false);
        if (waitError) co_return waitError;
      }
    }
    const int sslError = takeInRecordsWithoutData();
    if (sslError == SSL_ERROR_NONE) co_return std::error_code();
    socketFirst = sslError == SSL_ERROR_WANT_READ;
    recordsTakenIn = true;
    if (!socketFirst) {
      const std::error_code waitError = co_await waitForSocket(sslError);
      if (waitError) co_return waitError;
    }
  }
}

int TlsConnection::takeInRecordsWithoutData() {
  if (streamEnd_ || SSL_pending(ssl_.get()) > 0) return SSL_ERROR_NONE;
  // Where the kernel takes in the records, a readable socket is the answer: a relay splices the
  // data, and reads what splicing refuses, an alert, through the library.
  if (kernelHoldsWhatComes()) return SSL_ERROR_NONE;
  clearStaleErrors();
  char first = 0;
  size_t got = 0;
  const int result = SSL_peek_ex(ssl_.get(), &first, 1, &got);
  const int callErrno = errno;
  if (result == 1) return SSL_ERROR_NONE;
  const int sslError = SSL_get_error(ssl_.get(), result);
  if (wantsSocket(sslError)) return sslError;
  keepStreamEnd(sslError, callErrno);
  return SSL_ERROR_NONE;
}

void TlsConnection::whenReadable(ReadableHandler ready) {
  if (!handshakeDone()) {
    // The handshake runs as a coroutine of its own, and the wait after it holds none.
    asio::co_spawn(
        socket_.get_executor(),
        [this, ready = std::move(ready)]() mutable -> asio::awaitable<void> {
          const std::error_code handshakeError = co_await ensureHandshake();
          if (handshakeError) {
            ready(handshakeError);
          } else {
            whenReadable(std::move(ready));
          }
        },
        asio::detached);
    return;
  }
  if (closed_ || streamEnd_ || SSL_has_pending(ssl_.get()) == 1) {
    // Answered without the socket, though from the loop, as the handler expects.
    asio::post(socket_.get_executor(), [this, ready = std::move(ready)]() mutable {
      answerWhenReadable(std::move(ready));
    });
    return;
  }
  awaitSocketForReadable(asio::socket_base::wait_read, false, std::move(ready));
}

void TlsConnection::answerWhenReadable(ReadableHandler ready) {
  if (closed_) return ready(asio::error::operation_aborted);
  const int sslError = takeInRecordsWithoutData();
  if (sslError == SSL_ERROR_NONE) return ready(std::error_code());
  if (sslError == SSL_ERROR_WANT_READ) {
    // After a ticket or a key update the library would keep its read buffer while the peer is
    // silent; it keeps it anyway while part of a record is in it.
    SSL_free_buffers(ssl_.get());
    return awaitSocketForReadable(asio::socket_base::wait_read, true, std::move(ready));
  }
  awaitSocketForReadable(asio::socket_base::wait_write, true, std::move(ready));
}

void TlsConnection::awaitSocketForReadable(asio::socket_base::wait_type direction, bool justFound,
                                           ReadableHandler ready) {
  // A failed wait touches nothing of the connection, which may be gone by then.
  auto answer = [this, ready = std::move(ready)](const std::error_code& ec) mutable {
    if (ec) return ready(ec);
    answerWhenReadable(std::move(ready));
  };
  if (direction == asio::socket_base::wait_read && socketFoundEmpty()) {
    return whenReadyAgain(socket_, direction, justFound, std::move(answer));
  }
  // Asked afresh: the socket may hold bytes that came before the wait.
  socket_.async_wait(direction, std::move(answer));
}

std::pair<std::error_code, size_t> TlsConnection::readOnce(std::span<char> buffer, int& sslError) {
  if (closed_) return {asio::error::operation_aborted, 0};
  if (streamEnd_) return {*streamEnd_, 0};
  clearStaleErrors();
  size_t got = 0;
  const int result = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &got);
  const int callErrno = errno;
  if (result == 1) return {std::error_code(), got + readHeldRecords(buffer.subspan(got))};
  sslError = SSL_get_error(ssl_.get(), result);
  if (wantsSocket(sslError)) return {std::make_error_code(std::errc::operation_would_block), 0};
  keepStreamEnd(sslError, callErrno);
  return {*streamEnd_, 0};
}

std::pair<std::error_code, size_t> TlsConnection::readNow(std::span<char> buffer) {
  if (!handshakeDone()) return {std::make_error_code(std::errc::operation_in_progress), 0};
  int sslError = 0;
  return readOnce(buffer, sslError);
}

asio::awaitable<std::pair<std::error_code, size_t>> TlsConnection::readSome(
    std::span<char> buffer) {
  co_return co_await read(buffer, true);
}

asio::awaitable<std::pair<std::error_code, size_t>> TlsConnection::readAvailable(
    std::span<char> buffer) {
  co_return co_await read(buffer, false);
}

asio::awaitable<std::pair<std::error_code, size_t>> TlsConnection::read(std::span<char> buffer,
                                                                        bool waitForPeer) {
  if (!handshakeDone()) {
    const std::error_code handshakeError = co_await ensureHandshake();
    if (handshakeError) co_return std::pair{handshakeError, size_t{0}};
  }
  for (;;) {
    int sslError = 0;
    const auto outcome = readOnce(buffer, sslError);
    if (outcome.first != std::errc::operation_would_block) co_return outcome;
    // A read that must first write (a renegotiation's) always waits for the socket to take it;
    // one that needs the peer's bytes returns when the caller waits for them itself, without
    // its buffer.
    if (!waitForPeer && sslError == SSL_ERROR_WANT_READ) co_return outcome;
    const std::error_code waitError = co_await waitForSocket(sslError);
    if (waitError) co_return std::pair{waitError, size_t{0}};
  }
}

size_t TlsConnection::readHeldRecords(std::span<char> room) {
  // Each read gives one record at most: fill the rest from whole records the library already
  // holds, so that the other side gets one large write.
  size_t total = 0;
  while (total < room.size() && SSL_has_pending(ssl_.get()) == 1) {
    size_t got = 0;
    clearStaleErrors();
    const int result = SSL_read_ex(ssl_.get(), room.data() + total, room.size() - total, &got);
    const int callErrno = errno;
    if (result != 1) {
      // The data goes out first. The end this read met, close_notify or a fatal alert that came
      // with the data, waits for the next read: the socket may never signal it again.
      const int sslError = SSL_get_error(ssl_.get(), result);
      if (!wantsSocket(sslError)) keepStreamEnd(sslError, callErrno);
      ERR_clear_error();
      break;
    }
    total += got;
  }
  return total;
}

void TlsConnection::keepStreamEnd(int sslError, int callErrno) {
  streamEnd_ =
      sslError == SSL_ERROR_ZERO_RETURN ? std::error_code() : streamFailure(sslError, callErrno);
}

}  // namespace quorvelin
