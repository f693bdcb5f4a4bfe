/*
 * Runs inside the library's client hello callback: the hello is parsed once, the pairs are tried
 * in their configured order, and the winner's certificate, key and chain go onto the connection
 * with a session id context derived from its index. The pairs are read in place through the
 * Endpoint, which must outlive the handshake.
 */
#include "tls/server_pair.h"

#include <openssl/x509v3.h>

#include <vector>

#include "tls/client_hello.h"
#include "tls/context.h"
#include "tls/key_fit.h"

namespace quorvelin {

namespace {

bool helloFits(const ClientHello& hello, const CertificatePair& pair) {
  // A hello without a server name skips the name test, so the algorithms alone decide.
  if (!hello.serverName.empty() &&
      X509_check_host(pair.leaf(), hello.serverName.data(), hello.serverName.size(),
                      X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) != 1) {
    return false;
  }
  EVP_PKEY* key = pair.key();
  if (!schemesFit(key, hello.schemes, hello.tls13)) return false;
  if (hello.tls13) return true;
  // Before TLS 1.3 the cipher suite names the key's kind, and an ECDSA key's curve must be one
  // the client supports.
  if (!(isRsaKey(key) ? hello.rsaSuite : hello.ecdsaSuite)) return false;
  // Keys that are not EC have no curve to match, and a client that lists no groups is taken to
  // accept any.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC || hello.groups.empty()) return true;
  const uint16_t group = keyGroup(key);
  for (const uint16_t offered : hello.groups) {
    if (offered == group) return true;
  }
  return false;
}

}  // namespace

// OpenSSL allows 32 bytes here: the prefix takes 10 and the largest 64-bit index 20.
std::string pairSessionContext(size_t index) { return "quorvelin/" + std::to_string(index); }

int chooseServerPair(SSL* ssl, int* alert, void* arg) {
  const std::vector<CertificatePair>& pairs = static_cast<const Endpoint*>(arg)->pairs;
  const ClientHello hello = readClientHello(ssl);
  size_t chosen = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (helloFits(hello, pairs[i])) {
      chosen = i;
      break;
    }
  }
  const CertificatePair& pair = pairs[chosen];
  const std::string context = pairSessionContext(chosen);
  // The final 1 lets the call replace a certificate and key the connection already has.
  if (SSL_use_cert_and_key(ssl, pair.leaf(), pair.key(), pair.extraChain(), 1) != 1 ||
      SSL_set_session_id_context(ssl, reinterpret_cast<const unsigned char*>(context.data()),
                                 static_cast<unsigned int>(context.size())) != 1) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace quorvelin
