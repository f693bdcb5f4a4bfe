#include "tls/connection.h"

#include <openssl/ssl.h>

#include <tuple>

#include "net/readiness.h"
#include "tls/kernel_tls.h"
#include "tls/library_calls.h"
#include "tls/library_errors.h"
#include "tls/write_batch.h"

namespace quorvelin {

namespace {

// Keeps in the connection's flag whether the library's last read of the socket got nothing.
long noteSocketRead(BIO* bio, int operation, const char*, size_t, int, long, int result, size_t*) {
  if (operation == (BIO_CB_READ | BIO_CB_RETURN)) {
    *reinterpret_cast<bool*>(BIO_get_callback_arg(bio)) = result <= 0 && BIO_should_retry(bio) != 0;
  }
  return result;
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
    SSL_set_info_callback(ssl.get(), offerKernelTlsWhereItFollows);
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
  BIO_set_callback_arg(reads, reinterpret_cast<char*>(&connection->foundEmpty_));
  BIO_set_callback_ex(reads, noteSocketRead);
  return {};
}

TlsConnection::TlsConnection(asio::ip::tcp::socket socket, SslPtr ssl, bool dynamicRecordSizing)
    : socket_(std::move(socket)), ssl_(std::move(ssl)), dynamicRecordSizing_(dynamicRecordSizing) {}

void TlsConnection::beginCall() {
  foundEmpty_ = false;
  foundFull_ = false;
}

std::optional<Connection::Step> TlsConnection::beginTransfer() {
  beginCall();
  if (const Wait handshakeWait = stepHandshake(); handshakeWait != Wait::none) {
    return Step::waitFor(handshakeWait);
  }
  if (closed_) return Step::failed(asio::error::operation_aborted);
  if (state_ == HandshakeState::failed) {
    return Step::failed(std::make_error_code(std::errc::protocol_error));
  }
  return std::nullopt;
}

Connection::Step TlsConnection::waitForLibrary(int sslError, size_t bytes) {
  if (sslError == SSL_ERROR_WANT_READ) return Step::waitFor(Wait::readable, bytes);
  // The library asks to write only once the socket took nothing more: its socket path and the
  // write batch both answer EAGAIN so.
  foundFull_ = true;
  return Step::waitFor(Wait::writable, bytes);
}

bool TlsConnection::foundSocket(Wait what) const {
  // Only a read that got nothing: one that got less than it asked for may have left the peer's
  // end of stream queued, or the bytes behind an urgent one. Where the kernel takes in the
  // records, what its reads found is its own.
  if (what == Wait::readable) return foundEmpty_ && !kernelReceives_;
  return foundFull_;
}

void TlsConnection::wait(Wait what, ReadyHandler ready) {
  // A wait that fails touches nothing of the connection, which may be gone by then.
  auto answer = [this, ready = std::move(ready)](std::error_code ec) {
    if (!ec && closed_) ec = asio::error::operation_aborted;
    ready(ec);
  };
  nextReadiness(socket_, socketWait(what), foundSocket(what), std::move(answer));
}

asio::awaitable<std::error_code> TlsConnection::awaitSocket(Wait what) {
  auto [ec] = co_await nextReadiness(socket_, socketWait(what), foundSocket(what), kAsTuple);
  if (!ec && closed_) ec = asio::error::operation_aborted;
  co_return ec;
}

void TlsConnection::close() {
  if (closed_) return;
  closed_ = true;
  std::error_code ignored;
  socket_.close(ignored);
}

}  // namespace quorvelin
