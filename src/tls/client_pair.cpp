/*
 * Answers a server's certificate request with the first configured pair that passes three checks:
 * issuer, signature schemes and kind of key. The order of the Endpoint's pairs is therefore the
 * order of preference.
 */
#include "tls/client_pair.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tls/context.h"
#include "tls/key_fit.h"

namespace quorvelin {

namespace {

bool issuerAcceptable(SSL* ssl, const CertificatePair& pair) {
  const STACK_OF(X509_NAME)* authorities = SSL_get0_peer_CA_list(ssl);
  // A request that names no authorities accepts any issuer.
  if (sk_X509_NAME_num(authorities) <= 0) return true;
  // One match anywhere in the chain is enough, not just the leaf's issuer.
  for (X509* cert : pair.chain()) {
    for (int i = 0; i < sk_X509_NAME_num(authorities); ++i) {
      if (X509_NAME_cmp(X509_get_issuer_name(cert), sk_X509_NAME_value(authorities, i)) == 0) {
        return true;
      }
    }
  }
  return false;
}

// The signature schemes the server's request lists.
std::vector<uint16_t> requestedSchemes(SSL* ssl) {
  std::vector<uint16_t> schemes;
  const int count = SSL_get_sigalgs(ssl, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  for (int i = 0; i < count; ++i) {
    unsigned char signature = 0;
    unsigned char hash = 0;
    SSL_get_sigalgs(ssl, i, nullptr, nullptr, nullptr, &signature, &hash);
    // The hash goes in the high byte: hash 4 with signature 1 gives the scheme 0x0401.
    schemes.push_back(static_cast<uint16_t>(hash << 8 | signature));
  }
  return schemes;
}

// Before TLS 1.3 the request also lists the kinds of key it takes.
bool certificateTypeAcceptable(SSL* ssl, EVP_PKEY* key) {
  const unsigned char* types = nullptr;
  const long count = SSL_get0_certificate_types(ssl, &types);
  if (count <= 0) return true;
  const unsigned char wanted = isRsaKey(key) ? TLS_CT_RSA_SIGN : TLS_CT_ECDSA_SIGN;
  return std::find(types, types + count, wanted) != types + count;
}

}  // namespace

int chooseClientPair(SSL* ssl, void* arg) {
  const bool tls13 = SSL_version(ssl) == TLS1_3_VERSION;
  const std::vector<uint16_t> schemes = requestedSchemes(ssl);
  for (const CertificatePair& pair : static_cast<const Endpoint*>(arg)->pairs) {
    if (issuerAcceptable(ssl, pair) && schemesFit(pair.key(), schemes, tls13) &&
        certificateTypeAcceptable(ssl, pair.key())) {
      // The final 1 lets this pair replace one already set on the connection. Returning 0 fails
      // the handshake.
      return SSL_use_cert_and_key(ssl, pair.leaf(), pair.key(), pair.extraChain(), 1) == 1 ? 1 : 0;
    }
  }
  // Having no suitable pair is not an error: the handshake goes on without a certificate, and the
  // server decides whether to accept that.
  return 1;
}

}  // namespace quorvelin
