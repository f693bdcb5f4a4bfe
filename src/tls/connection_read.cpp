#include <cerrno>

#include "tls/connection.h"
#include "tls/library_calls.h"

namespace quorvelin {

Connection::Step TlsConnection::read(std::span<char> buffer) {
  if (const std::optional<Step> stopped = beginTransfer()) return *stopped;
  if (streamEnd_) return Step::failed(*streamEnd_);
  clearStaleErrors();
  size_t got = 0;
  const int result = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &got);
  const int callErrno = errno;
  if (result == 1) return {{}, got + readHeldRecords(buffer.subspan(got)), Wait::none};
  const int sslError = SSL_get_error(ssl_.get(), result);
  if (sslError == SSL_ERROR_WANT_READ) {
    // After records without data (a session ticket, a key update) the library would keep its
    // read buffer for as long as the peer stays silent; it keeps it anyway while part of a
    // record is in it.
    SSL_free_buffers(ssl_.get());
  }
  if (wantsSocket(sslError)) return waitForLibrary(sslError);
  keepStreamEnd(sslError, callErrno);
  return Step::failed(*streamEnd_);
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
  // Nothing is read after the end, but the library keeps the read buffer that met it: a
  // half-closed connection, whose other direction may go on for long, would hold 64 KiB.
  SSL_free_buffers(ssl_.get());
}

}  // namespace quorvelin
