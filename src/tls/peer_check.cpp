/*
 * Decides whether a peer's certificates are acceptable and afterwards says why they were not.
 * During the handshake checkPeer runs the chain verification, the comparison with the pins, both
 * or neither, as the Endpoint's PeerCheck asks. A pin mismatch leaves the side's failure text on
 * the SSL, where peerVerifyError finds it once the handshake has failed.
 */
#include "tls/peer_check.h"

#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "base/format.h"
#include "config/keypair.h"
#include "tls/context.h"
#include "tls/ex_data.h"

namespace quorvelin {

namespace {

// Set on an SSL whose peer the pinned-certificate check refused: the side's failure text.
int pinFailureIndex() { return exIndex(ExSlot::pinFailure); }

// Compares whole DER encodings, so a renewed certificate with the same key does not match. With
// der null, i2d_X509 allocates the buffer, which has to be freed here.
bool matchesPin(X509* cert, const std::vector<Bytes>& pins) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  if (length <= 0) return false;
  const bool found = std::any_of(pins.begin(), pins.end(), [&](const Bytes& pin) {
    return pin.size() == static_cast<size_t>(length) &&
           std::memcmp(pin.data(), der, pin.size()) == 0;
  });
  OPENSSL_free(der);
  return found;
}

// The presented certificates are the untrusted list: the leaf first, then the rest as received.
bool presentsPin(X509_STORE_CTX* store, const PeerCheck& check) {
  STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(store);
  // With firstOnly and three presented certificates count is 1. A null list counts as -1, so the
  // loop does not run and nothing matches.
  const int count = check.firstOnly ? std::min(1, sk_X509_num(presented)) : sk_X509_num(presented);
  for (int i = 0; i < count; ++i) {
    if (matchesPin(sk_X509_value(presented, i), check.pins)) return true;
  }
  return false;
}

}  // namespace

std::vector<Bytes> pemBodies(const List<CertItem>& items) {
  std::vector<Bytes> bodies;
  for (const CertItem& item : items) {
    std::string_view text = item.CertPem;
    PemBlock block;
    while (DecodePem(text, block, text)) bodies.push_back(std::move(block.bytes));
  }
  return bodies;
}

int checkPeer(X509_STORE_CTX* store, void* arg) {
  const PeerCheck& check = static_cast<const Endpoint*>(arg)->check;
  if (check.verifyChain && X509_verify_cert(store) <= 0) return 0;
  if (!check.pinned || presentsPin(store, check)) return 1;
  // Answered with a bad-certificate alert.
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  // The slot holds the pointer, not a copy, so failureText must outlive the SSL.
  if (ssl != nullptr) SSL_set_ex_data(ssl, pinFailureIndex(), const_cast<char*>(check.failureText));
  return 0;
}

Error peerVerifyError(const SSL* ssl) {
  if (ssl == nullptr) return {};
  if (const auto* text = static_cast<const char*>(SSL_get_ex_data(ssl, pinFailureIndex()))) {
    return Error(text);
  }
  // Without verification the stored result may name a problem that did not end the handshake.
  if (SSL_get_verify_mode(ssl) == SSL_VERIFY_NONE) return {};
  const long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return {};
  return Error(Sprintf("certificate verify failed: %s",
                       {std::string(X509_verify_cert_error_string(result))}));
}

}  // namespace quorvelin
