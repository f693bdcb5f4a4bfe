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

Connection::Step TlsConnection::write(std::span<const char> data) {
  if (const std::optional<Step> stopped = beginTransfer()) return *stopped;
  // What the last call left gathered goes out before anything else.
  if (batch_ && batch_->holdsBytes()) {
    if (const std::optional<Step> stopped = sendBatch(0)) return *stopped;
  }
  // The kernel makes a record of each write: the cork holds them back until the last is in.
  const CorkWhile cork(socket_, !batch_ && data.size() > kFullRecord);
  // Left open while the socket takes less than all: the next call goes on with the same batch.
  if (batch_) batch_->open();
  size_t offset = 0;
  while (offset < data.size()) {
    std::error_code failure;
    const int sslError = writeNextRecord(data, offset, failure);
    if (sslError == SSL_ERROR_NONE) continue;
    if (failure) {
      if (batch_) batch_->close();
      return Step::failed(failure);
    }
    // A full batch goes out before the library may go on; anything else needs a wait, for which
    // an empty batch holds no buffer.
    if (!batch_ || !batch_->holdsBytes()) {
      if (batch_) batch_->close();
      return waitForLibrary(sslError, offset);
    }
    if (const std::optional<Step> stopped = sendBatch(offset)) return *stopped;
  }
  if (batch_) {
    if (const std::optional<Step> stopped = sendBatch(offset)) return *stopped;
    batch_->close();
  }
  return {{}, offset, Wait::none};
}

std::optional<Connection::Step> TlsConnection::sendBatch(size_t taken) {
  switch (batch_->sendHeld()) {
    case WriteBatch::Sent::all:
      return std::nullopt;
    case WriteBatch::Sent::wouldBlock:
      foundFull_ = true;
      return Step::waitFor(Wait::writable, taken);
    case WriteBatch::Sent::failure:
      break;
  }
  const std::error_code failure(errno, std::system_category());
  batch_->close();
  return Step::failed(failure);
}

Connection::Step TlsConnection::shutdownSend(bool closesNext) {
  // Nothing to end where the handshake failed or the connection is closed.
  if (const std::optional<Step> stopped = beginTransfer()) {
    return stopped->wait != Wait::none ? *stopped : Step();
  }
  clearStaleErrors();
  // 0 means close_notify went out and the peer's has not come yet: all a half-close needs.
  const int result = SSL_shutdown(ssl_.get());
  if (result < 0) {
    const int sslError = SSL_get_error(ssl_.get(), result);
    if (wantsSocket(sslError)) return waitForLibrary(sslError);
    ERR_clear_error();
  }
  if (closesNext) return {};
  std::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  return {};
}

}  // namespace quorvelin
