#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "tls/connection.h"
#include "tls/library_calls.h"
#include "tls/write_batch.h"

namespace quorvelin {

namespace {

// Dynamic record sizing: records grow by one TCP segment's worth of payload each (a segment of
// the usual 1208 bytes or so, less the record's own overhead) until they reach the full 16 KiB,
// and stay full once this much has been sent.
constexpr size_t kRecordGrowth = 1160;
constexpr size_t kFullRecord = 16 * 1024;
constexpr uint64_t kFullRecordsAfter = 128 * 1024;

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

}  // namespace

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

}  // namespace quorvelin
