#include <openssl/err.h>
#include <openssl/x509.h>

#include <cerrno>

#include "tls/connection.h"
#include "tls/library_calls.h"
#include "tls/library_errors.h"
#include "tls/peer_check.h"

namespace quorvelin {

namespace {

// After the handshake, one read takes in several records at once.
constexpr size_t kReadAheadBytes = 64 * 1024;

// Empties a certificate list the library keeps for the connection, giving up its references.
void dropCertificates(STACK_OF(X509) * certificates) {
  if (certificates == nullptr) return;
  while (X509* certificate = sk_X509_pop(certificates)) X509_free(certificate);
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

}  // namespace

Connection::Wait TlsConnection::stepHandshake() {
  if (state_ != HandshakeState::running) return Wait::none;
  if (closed_) {
    endHandshake(Error("tls: connection closed during handshake"));
    return Wait::none;
  }
  clearStaleErrors();
  const int result = SSL_do_handshake(ssl_.get());
  const int callErrno = errno;
  if (result == 1) {
    endHandshake(Error());
    return Wait::none;
  }
  const int sslError = SSL_get_error(ssl_.get(), result);
  if (!wantsSocket(sslError)) {
    endHandshake(handshakeFailure(ssl_.get(), sslError, callErrno, failureKind_));
    return Wait::none;
  }
  // A peer that takes its time, or never answers, holds no record buffers meanwhile.
  SSL_free_buffers(ssl_.get());
  return waitForLibrary(sslError).wait;
}

void TlsConnection::endHandshake(Error failure) {
  handshakeError_ = std::move(failure);
  state_ = handshakeError_ ? HandshakeState::failed : HandshakeState::done;
  if (handshakeError_) return;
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

asio::awaitable<Error> TlsConnection::handshake() {
  for (;;) {
    beginCall();
    const Wait wait = stepHandshake();
    if (wait == Wait::none) break;
    // Another caller may end the handshake meanwhile; this one then finds it over.
    const std::error_code waitError = co_await awaitSocket(wait);
    if (waitError && state_ == HandshakeState::running) {
      endHandshake(Error("tls: " + errorReason(waitError)));
    }
  }
  co_return handshakeError_;
}

}  // namespace quorvelin
