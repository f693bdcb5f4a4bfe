#include "tls/connection.h"
#include "tls/kernel_tls.h"
#include "tls/library_calls.h"
#include "tls/write_batch.h"

namespace quorvelin {

// Runs at each step of a handshake. Kernel TLS is asked for while TLS 1.2 is the version in
// sight, and TLS 1.3 only where the kernel and the library follow its key updates: elsewhere the
// kernel would go on with the old keys after one, and the peer could read nothing more. A
// client sees TLS 1.3 until the server's answer, so the choice follows the version at every
// step up to the last.
void offerKernelTlsWhereItFollows(const SSL* constSsl, int where, int) {
  // The library passes its own object as const; options are the caller's to change.
  SSL* ssl = const_cast<SSL*>(constSsl);
  const int version = SSL_version(ssl);
  if (version == TLS1_2_VERSION || (version == TLS1_3_VERSION && kernelFollowsTls13KeyUpdates())) {
    SSL_set_options(ssl, SSL_OP_ENABLE_KTLS);
  } else {
    SSL_clear_options(ssl, SSL_OP_ENABLE_KTLS);
  }
  if (where & SSL_CB_HANDSHAKE_DONE) SSL_set_info_callback(ssl, nullptr);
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

bool TlsConnection::kernelHoldsWhatComes() const {
  return kernelReceives_ && SSL_has_pending(ssl_.get()) != 1;
}

int TlsConnection::spliceSource() {
  if (closed_ || streamEnd_ || !kernelHoldsWhatComes()) return -1;
  return socket_.native_handle();
}

int TlsConnection::spliceSink() {
  if (closed_ || !kernelSends_) return -1;
  // The splice writes past this connection: a wait after it asks the socket afresh.
  foundFull_ = false;
  return socket_.native_handle();
}

}  // namespace quorvelin
