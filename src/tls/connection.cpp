#include "tls/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

#include "net/socket_wait.h"
#include "tls/kernel_tls.h"
#include "tls/library_errors.h"
#include "tls/peer_check.h"
#include "tls/write_batch.h"

namespace quorvelin {

namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Dynamic record sizing: records grow by one TCP segment's worth of payload each (a segment of
// the usual 1208 bytes or so, less the record's own overhead) until they reach the full 16 KiB,
// and stay full once this much has been sent.
constexpr size_t kRecordGrowth = 1160;
constexpr size_t kFullRecord = 16 * 1024;
constexpr uint64_t kFullRecordsAfter = 128 * 1024;
constexpr size_t kReadAheadBytes = 64 * 1024;

// Gathers the library's records for the length of one write.
class OpenBatch {
 public:
  explicit OpenBatch(WriteBatch& batch) : batch_(batch) { batch_.open(); }
  ~OpenBatch() { batch_.close(); }
  OpenBatch(const OpenBatch&) = delete;
  OpenBatch& operator=(const OpenBatch&) = delete;

 private:
  WriteBatch& batch_;
};

class CorkWhile {
 public:
  CorkWhile(asio::ip::tcp::socket& socket, bool cork) : socket_(socket), corked_(cork) {
    if (corked_) set(1);
  }
  ~CorkWhile() {
    if (corked_) set(0);
  }
  CorkWhile(const CorkWhile&) = delete;
  CorkWhile& operator=(const CorkWhile&) = delete;

 private:
  // A closed socket has no descriptor any more, so the call fails harmlessly.
  void set(int on) { ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on); }

  asio::ip::tcp::socket& socket_;
  bool corked_;
};

// SSL_get_error reads the thread's error queue, which must be empty before each call. Failures
// empty it as they are reported, so it is nearly always empty: looking costs far less than
// clearing every slot.
void clearStaleErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// Empties a certificate list the library keeps for the connection, giving up its references.
void dropCertificates(STACK_OF(X509) * certificates) {
  if (certificates == nullptr) return;
  while (X509* certificate = sk_X509_pop(certificates)) X509_free(certificate);
}

// Keeps in the connection's flag whether a read of the socket emptied the kernel's queue.
long noteSocketRead(BIO* bio, int operation, const char*, size_t asked, int, long, int result,
                    size_t* got) {
  if (operation == (BIO_CB_READ | BIO_CB_RETURN)) {
    *reinterpret_cast<bool*>(BIO_get_callback_arg(bio)) =
        result > 0 ? *got < asked : BIO_should_retry(bio) != 0;
  }
  return result;
}

// Runs at each step of a handshake. Kernel TLS is asked for only while TLS 1.2 is the version
// in sight: under TLS 1.3 this library version would leave the kernel encrypting with the old
// keys after a key update, and the peer could read nothing more. A client sees TLS 1.3 until the
// server's answer, so the choice follows the version at every step up to the last.
void offerKernelTlsBelowTls13(const SSL* constSsl, int where, int) {
  // The library passes its own object as const; options are the caller's to change.
  SSL* ssl = const_cast<SSL*>(constSsl);
  if (SSL_version(ssl) == TLS1_2_VERSION) {
    SSL_set_options(ssl, SSL_OP_ENABLE_KTLS);
  } else {
    SSL_clear_options(ssl, SSL_OP_ENABLE_KTLS);
  }
  if (where & SSL_CB_HANDSHAKE_DONE) SSL_set_info_callback(ssl, nullptr);
}

bool wantsSocket(int sslError) {
  return sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE;
}

// Why the peer's certificate was refused: the pinned-certificate check's own text as it stands,
// or the library's verification reason.
Error certificateRefusal(SSL* ssl) {
  const std::string libraryReason =
      "certificate verify failed: " +
      std::string(X509_verify_cert_error_string(SSL_get_verify_result(ssl)));
  const Error refusal = peerVerifyError(ssl);
  if (refusal && refusal.text() != libraryReason) return refusal;
  return Error("tls: " + libraryReason);
}

// The kind of a failure the library queued under this code.
HandshakeFailure failureKind(unsigned long code) {
  if (ERR_GET_LIB(code) != ERR_LIB_SSL) return HandshakeFailure::other;
  switch (ERR_GET_REASON(code)) {
    case SSL_R_CERTIFICATE_VERIFY_FAILED:
    case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
    case SSL_R_NO_CERTIFICATES_RETURNED:
      return HandshakeFailure::clientCertificate;
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_VERSION_TOO_HIGH:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_NO_SHARED_GROUPS:
    case SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM:
    case SSL_R_NO_APPLICATION_PROTOCOL:
    case SSL_R_INAPPROPRIATE_FALLBACK:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_UNEXPECTED_MESSAGE:
    case SSL_R_UNEXPECTED_RECORD:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_RECORD_LENGTH_MISMATCH:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
      return HandshakeFailure::protocol;
    default:
      return HandshakeFailure::other;
  }
}

// The text of a failed handshake, from the library's queue or from the failed call's errno, and
// its kind.
Error handshakeFailure(SSL* ssl, int sslError, int callErrno, HandshakeFailure& kind) {
  kind = HandshakeFailure::other;
  if (sslError == SSL_ERROR_ZERO_RETURN) return Error("tls: connection closed during handshake");
  if (sslError == SSL_ERROR_SYSCALL) {
    ERR_clear_error();
    if (callErrno == 0) return Error("tls: connection closed during handshake");
    return Error("tls: " + systemReason(callErrno), callErrno);
  }
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error("tls: handshake failed");
  kind = failureKind(code);
  if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    return certificateRefusal(ssl);
  }
  return Error("tls: " + libraryReason(code));
}

// A failed read or write: the system's error where there was one, else a protocol error.
std::error_code streamFailure(int sslError, int callErrno) {
  ERR_clear_error();
  if (sslError == SSL_ERROR_SYSCALL && callErrno != 0) return {callErrno, std::system_category()};
  return std::make_error_code(std::errc::protocol_error);
}

}  // namespace

Error TlsConnection::wrap(asio::ip::tcp::socket socket, SslPtr ssl, Side side,
                          bool dynamicRecordSizing, std::unique_ptr<TlsConnection>& connection) {
  // The library reads and writes the descriptor itself and must never block the worker.
  if (!socket.non_blocking()) {
    std::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return Error("tls: " + errorReason(ec));
  }
  if (SSL_set_fd(ssl.get(), socket.native_handle()) != 1) return tlsLibraryError("bind to socket");
  // Record buffers are held only while a record is in flight, so an idle connection keeps none.
  SSL_set_mode(ssl.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                              SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Many peers end without close_notify; their end of stream is passed on like any other.
  SSL_set_options(ssl.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Where the kernel offers TLS, the library hands it a listener's record layer once the keys
  // are known. A dialled connection keeps its own: a backend may ask for a new handshake (for a
  // client certificate, say), which the library refuses once the kernel has the keys; a
  // listener refuses its clients' anyway.
  if (side == Side::server && kernelOffersTls()) {
    SSL_set_info_callback(ssl.get(), offerKernelTlsBelowTls13);
  }
  // One read takes in several records at once, where each record would otherwise cost a read
  // for its header and another for its body. The larger buffer comes after the handshake.
  SSL_set_read_ahead(ssl.get(), 1);
  if (side == Side::server) {
    SSL_set_accept_state(ssl.get());
  } else {
    SSL_set_connect_state(ssl.get());
  }
  connection.reset(new TlsConnection(std::move(socket), std::move(ssl), dynamicRecordSizing));
  BIO* reads = SSL_get_rbio(connection->ssl_.get());
  BIO_set_callback_arg(reads, reinterpret_cast<char*>(&connection->socketDrained_));
  BIO_set_callback_ex(reads, noteSocketRead);
  return {};
}

TlsConnection::TlsConnection(asio::ip::tcp::socket socket, SslPtr ssl, bool dynamicRecordSizing)
    : socket_(std::move(socket)), ssl_(std::move(ssl)), dynamicRecordSizing_(dynamicRecordSizing) {}

asio::awaitable<std::error_code> TlsConnection::waitForSocket(int sslError) {
  const auto direction = sslError == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read
                                                         : asio::socket_base::wait_write;
  auto [ec] = co_await socket_.async_wait(direction, kAsTuple);
  if (!ec && closed_) ec = asio::error::operation_aborted;
  co_return ec;
}

asio::awaitable<Error> TlsConnection::runHandshake() {
  state_ = HandshakeState::running;
  Error failure;
  for (;;) {
    if (closed_) {
      failure = Error("tls: connection closed during handshake");
      break;
    }
    clearStaleErrors();
    const int result = SSL_do_handshake(ssl_.get());
    const int callErrno = errno;
    if (result == 1) break;
    const int sslError = SSL_get_error(ssl_.get(), result);
    if (!wantsSocket(sslError)) {
      failure = handshakeFailure(ssl_.get(), sslError, callErrno, failureKind_);
      break;
    }
    // A peer that takes its time, or never answers, holds no record buffers meanwhile.
    SSL_free_buffers(ssl_.get());
    const std::error_code waitError = co_await waitForSocket(sslError);
    if (waitError) {
      failure = Error("tls: " + errorReason(waitError));
      break;
    }
  }
  handshakeError_ = failure;
  state_ = failure ? HandshakeState::failed : HandshakeState::done;
  if (!failure) {
    // The handshake's record buffers stay allocated until the first read of data, which an idle
    // peer may never send: free them now (they are kept if they still hold bytes). Buffers come
    // back at the larger size, so that data flows in several records per read from now on.
    SSL_free_buffers(ssl_.get());
    SSL_set_default_read_buffer_len(ssl_.get(), kReadAheadBytes);
    // Nothing reads the peer's chain once it has been verified and checked against the pins; the
    // leaf stays with the session, which sessions resumed later carry on.
    dropCertificates(SSL_get_peer_cert_chain(ssl_.get()));
    dropCertificates(SSL_get0_verified_chain(ssl_.get()));
    chooseWritePath();
  }
  if (handshakeOver_) {
    handshakeOver_->cancel();
    handshakeOver_.reset();
  }
  co_return failure;
}

void TlsConnection::chooseWritePath() {
  kernelSends_ = BIO_get_ktls_send(SSL_get_wbio(ssl_.get())) == 1;
  kernelReceives_ = BIO_get_ktls_recv(SSL_get_rbio(ssl_.get())) == 1;
  if (kernelSends_) return;
  // Without a batch BIO the library's socket path still works, a system call per record.
  BIO* gathering = WriteBatch::newBio(socket_.native_handle());
  if (!gathering) return;
  SSL_set0_wbio(ssl_.get(), gathering);
  batch_ = &WriteBatch::of(gathering);
}

asio::awaitable<std::error_code> TlsConnection::ensureHandshake() {
  for (;;) {
    switch (state_) {
      case HandshakeState::done:
        co_return std::error_code();
      case HandshakeState::failed:
        co_return std::make_error_code(std::errc::protocol_error);
      case HandshakeState::notStarted: {
        const Error ignored = co_await runHandshake();
        (void)ignored;
        break;
      }
      case HandshakeState::running: {
        if (!handshakeOver_) {
          handshakeOver_ = std::make_unique<asio::steady_timer>(
              socket_.get_executor(), asio::steady_timer::time_point::max());
        }
        auto [ec] = co_await handshakeOver_->async_wait(kAsTuple);
        (void)ec;
        // Still running: this waiter was cancelled itself, the handshake was not over.
        if (state_ == HandshakeState::running) co_return asio::error::operation_aborted;
        break;
      }
    }
  }
}

asio::awaitable<Error> TlsConnection::handshake() {
  const std::error_code ec = co_await ensureHandshake();
  if (state_ == HandshakeState::failed) co_return handshakeError_;
  if (ec) co_return Error("tls: " + errorReason(ec));
  co_return Error();
}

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
      if (!bytesQueued(socket_, socketDrained_)) {
        auto [waitError] = co_await socket_.async_wait(asio::socket_base::wait_read, kAsTuple);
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
  awaitSocketForReadable(asio::socket_base::wait_read, std::move(ready));
}

void TlsConnection::answerWhenReadable(ReadableHandler ready) {
  if (closed_) return ready(asio::error::operation_aborted);
  const int sslError = takeInRecordsWithoutData();
  if (sslError == SSL_ERROR_NONE) return ready(std::error_code());
  if (sslError == SSL_ERROR_WANT_READ) {
    // After a ticket or a key update the library would keep its read buffer while the peer is
    // silent; it keeps it anyway while part of a record is in it.
    SSL_free_buffers(ssl_.get());
    return awaitSocketForReadable(asio::socket_base::wait_read, std::move(ready));
  }
  awaitSocketForReadable(asio::socket_base::wait_write, std::move(ready));
}

void TlsConnection::awaitSocketForReadable(asio::socket_base::wait_type direction,
                                           ReadableHandler ready) {
  // A failed wait touches nothing of the connection, which may be gone by then.
  socket_.async_wait(direction,
                     [this, ready = std::move(ready)](const std::error_code& ec) mutable {
                       if (ec) return ready(ec);
                       answerWhenReadable(std::move(ready));
                     });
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

size_t TlsConnection::nextRecordSize(size_t remaining) {
  if (!dynamicRecordSizing_ || bytesSent_ >= kFullRecordsAfter) return remaining;
  const size_t growing = std::min(kFullRecord, kRecordGrowth * (size_t{recordsSent_} + 1));
  return std::min(remaining, growing);
}

asio::awaitable<std::error_code> TlsConnection::writeAll(std::span<const char> data) {
  if (!handshakeDone()) {
    const std::error_code handshakeError = co_await ensureHandshake();
    if (handshakeError) co_return handshakeError;
  }
  if (!batch_) {
    // The kernel makes a record of each write: the cork holds them back until the last is in.
    const CorkWhile cork(socket_, data.size() > kFullRecord);
    co_return co_await writeRecords(data);
  }
  const OpenBatch gathering(*batch_);
  const std::error_code writeError = co_await writeRecords(data);
  if (writeError) co_return writeError;
  co_return co_await sendBatch();
}

int TlsConnection::writeNextRecord(std::span<const char> data, size_t& offset,
                                   std::error_code& failure) {
  // Unchanged until a record goes out, so a retry after a wait offers the same bytes again.
  const size_t chunk = nextRecordSize(data.size() - offset);
  clearStaleErrors();
  size_t written = 0;
  const int result = SSL_write_ex(ssl_.get(), data.data() + offset, chunk, &written);
  const int callErrno = errno;
  if (result == 1) {
    offset += written;
    bytesSent_ += written;
    ++recordsSent_;
    return SSL_ERROR_NONE;
  }
  const int sslError = SSL_get_error(ssl_.get(), result);
  if (!wantsSocket(sslError)) failure = streamFailure(sslError, callErrno);
  return sslError;
}

Connection::ImmediateWrite TlsConnection::writeNow(std::span<const char> data) {
  if (!handshakeDone() || !batch_) return ImmediateWrite::unfinished(0);
  if (closed_) return ImmediateWrite::failed(asio::error::operation_aborted);
  // Left open when the socket takes less than all: writeAll goes on with the same batch.
  batch_->open();
  size_t offset = 0;
  while (offset < data.size()) {
    std::error_code failure;
    if (writeNextRecord(data, offset, failure) == SSL_ERROR_NONE) continue;
    if (failure) {
      batch_->close();
      return ImmediateWrite::failed(failure);
    }
    // A full batch goes out before the library may go on; anything else needs a wait.
    if (!batch_->holdsBytes()) return ImmediateWrite::unfinished(offset);
    if (const std::optional<ImmediateWrite> stopped = sendBatchNow(offset)) return *stopped;
  }
  if (const std::optional<ImmediateWrite> stopped = sendBatchNow(offset)) return *stopped;
  batch_->close();
  return ImmediateWrite::done(offset);
}

std::optional<Connection::ImmediateWrite> TlsConnection::sendBatchNow(size_t taken) {
  switch (batch_->sendHeld()) {
    case WriteBatch::Sent::all:
      return std::nullopt;
    case WriteBatch::Sent::wouldBlock:
      return ImmediateWrite::unfinished(taken);
    case WriteBatch::Sent::failure:
      break;
  }
  const std::error_code failure(errno, std::system_category());
  batch_->close();
  return ImmediateWrite::failed(failure);
}

asio::awaitable<std::error_code> TlsConnection::writeRecords(std::span<const char> data) {
  size_t offset = 0;
  while (offset < data.size()) {
    if (closed_) co_return asio::error::operation_aborted;
    std::error_code failure;
    const int sslError = writeNextRecord(data, offset, failure);
    if (sslError == SSL_ERROR_NONE) continue;
    if (failure) co_return failure;
    // A full batch goes out before the library may go on; so do gathered records before a wait
    // for the peer, who may wait for them.
    std::error_code waitError;
    if (batch_ && batch_->holdsBytes()) {
      waitError = co_await sendBatch();
    } else {
      waitError = co_await waitForSocket(sslError);
    }
    if (waitError) co_return waitError;
  }
  co_return std::error_code();
}

asio::awaitable<std::error_code> TlsConnection::sendBatch() {
  for (;;) {
    if (closed_) co_return asio::error::operation_aborted;
    switch (batch_->sendHeld()) {
      case WriteBatch::Sent::all:
        co_return std::error_code();
      case WriteBatch::Sent::failure:
        co_return std::error_code(errno, std::system_category());
      case WriteBatch::Sent::wouldBlock:
        break;
    }
    const std::error_code waitError = co_await waitForSocket(SSL_ERROR_WANT_WRITE);
    if (waitError) co_return waitError;
  }
}

asio::awaitable<void> TlsConnection::shutdownSend() {
  const std::error_code handshakeError = co_await ensureHandshake();
  if (handshakeError || closed_) co_return;
  for (;;) {
    clearStaleErrors();
    // 0 means close_notify went out and the peer's has not come yet: all a half-close needs.
    const int result = SSL_shutdown(ssl_.get());
    if (result >= 0) break;
    const int sslError = SSL_get_error(ssl_.get(), result);
    if (!wantsSocket(sslError)) {
      ERR_clear_error();
      break;
    }
    const std::error_code waitError = co_await waitForSocket(sslError);
    if (waitError) co_return;
  }
  std::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
}

bool TlsConnection::kernelHoldsWhatComes() const {
  return kernelReceives_ && SSL_has_pending(ssl_.get()) != 1;
}

int TlsConnection::spliceSource() {
  if (closed_ || streamEnd_ || !kernelHoldsWhatComes()) return -1;
  return socket_.native_handle();
}

int TlsConnection::spliceSink() {
  if (closed_ || !kernelSends_) return -1;
  return socket_.native_handle();
}

asio::awaitable<std::error_code> TlsConnection::waitWritable() {
  auto [waitError] = co_await socket_.async_wait(asio::socket_base::wait_write, kAsTuple);
  if (!waitError && closed_) waitError = asio::error::operation_aborted;
  co_return waitError;
}

void TlsConnection::close() {
  if (closed_) return;
  closed_ = true;
  std::error_code ignored;
  socket_.close(ignored);
}

}  // namespace quorvelin
