/*
 * Picks the certificate pair a handshake presents by testing an endpoint's pairs in order against
 * what the peer sent, so their order is the order of preference. Both choosers rely on
 * peerSchemesFit for signatures; the server side adds the host name and, before TLS 1.3, cipher
 * suite and curve, while the client side adds issuer names and key kinds. The chosen pair is set
 * on the one SSL and not on the shared context, so connections do not disturb each other.
 */
#include "tls/pair_choice.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tls/context.h"

namespace quorvelin {

namespace {

int keyCurve(EVP_PKEY* key) {
  char name[80] = {};
  size_t length = 0;
  if (EVP_PKEY_get_group_name(key, name, sizeof(name), &length) != 1) return NID_undef;
  return OBJ_txt2nid(name);
}

bool isRsaKey(EVP_PKEY* key) {
  const int type = EVP_PKEY_get_base_id(key);
  return type == EVP_PKEY_RSA || type == EVP_PKEY_RSA_PSS;
}

// TLS 1.3 binds each ECDSA scheme to one curve.
uint16_t tls13EcdsaScheme(int curve) {
  switch (curve) {
    case NID_X9_62_prime256v1:
      return 0x0403;
    case NID_secp384r1:
      return 0x0503;
    case NID_secp521r1:
      return 0x0603;
    default:
      return 0;
  }
}

// Whether the key can sign the handshake with the signature scheme (its TLS code point).
bool signsWith(EVP_PKEY* key, uint16_t scheme, bool tls13) {
  // For 0x0401 the hash is 4 and the signature 1: an RSA key takes it in TLS 1.2 but not in TLS
  // 1.3, where it needs 0x0804 to 0x0806.
  const unsigned hash = scheme >> 8;
  const unsigned signature = scheme & 0xFF;
  // TLS 1.2's hash and signature pairs: hashes MD5 (1) to SHA-512 (6), RSA (1) or ECDSA (3).
  const bool pairOfTls12 = !tls13 && hash >= 1 && hash <= 6;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return (scheme >= 0x0804 && scheme <= 0x0806) || (pairOfTls12 && signature == 1);
    case EVP_PKEY_RSA_PSS:
      return scheme >= 0x0809 && scheme <= 0x080B;
    case EVP_PKEY_EC:
      if (pairOfTls12) return signature == 3;
      return scheme == tls13EcdsaScheme(keyCurve(key));
    case EVP_PKEY_ED25519:
      return scheme == 0x0807;
    case EVP_PKEY_ED448:
      return scheme == 0x0808;
    default:
      return false;
  }
}

// Whether one of the signature schemes the peer listed suits the key.
bool peerSchemesFit(SSL* ssl, EVP_PKEY* key) {
  const bool tls13 = SSL_version(ssl) == TLS1_3_VERSION;
  // Index -1 asks only for the number of schemes.
  const int count = SSL_get_sigalgs(ssl, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (count <= 0) {
    // A TLS 1.2 peer that lists none takes RSA and ECDSA signatures.
    const int type = EVP_PKEY_get_base_id(key);
    return !tls13 && (type == EVP_PKEY_RSA || type == EVP_PKEY_EC);
  }
  for (int i = 0; i < count; ++i) {
    unsigned char signature = 0;
    unsigned char hash = 0;
    SSL_get_sigalgs(ssl, i, nullptr, nullptr, nullptr, &signature, &hash);
    // The two raw bytes are joined into the code point again: hash 8 and signature 7 give 0x0807,
    // the Ed25519 scheme.
    if (signsWith(key, static_cast<uint16_t>(hash << 8 | signature), tls13)) return true;
  }
  return false;
}

// Before TLS 1.3 the cipher suite names the server key's kind.
bool offersSuiteFor(SSL* ssl, EVP_PKEY* key) {
  // Ed25519 and Ed448 keys count as ECDSA, since TLS 1.2 uses them with the ECDSA suites.
  const int auth = isRsaKey(key) ? NID_auth_rsa : NID_auth_ecdsa;
  const STACK_OF(SSL_CIPHER)* offered = SSL_get_client_ciphers(ssl);
  const STACK_OF(SSL_CIPHER)* enabled = SSL_get_ciphers(ssl);
  for (int i = 0; i < sk_SSL_CIPHER_num(offered); ++i) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(offered, i);
    if (SSL_CIPHER_get_auth_nid(cipher) != auth) continue;
    // A suite counts only if this side has it enabled too; otherwise the pair could be chosen for
    // a suite that cannot be negotiated.
    for (int j = 0; j < sk_SSL_CIPHER_num(enabled); ++j) {
      if (SSL_CIPHER_get_id(sk_SSL_CIPHER_value(enabled, j)) == SSL_CIPHER_get_id(cipher)) {
        return true;
      }
    }
  }
  return false;
}

// Before TLS 1.3 an ECDSA key's curve must be one the client supports.
bool supportsCurveOf(SSL* ssl, EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return true;
  // The first call only counts, to size the vector; a client that names no groups puts no limit on
  // the curve.
  const int count = SSL_get1_groups(ssl, nullptr);
  if (count <= 0) return true;
  std::vector<int> groups(static_cast<size_t>(count));
  SSL_get1_groups(ssl, groups.data());
  return std::find(groups.begin(), groups.end(), keyCurve(key)) != groups.end();
}

bool clientHelloFits(SSL* ssl, const CertificatePair& pair) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  // Without a server name this test is skipped; with one, the flag refuses a wildcard that covers
  // only part of a label.
  if (name != nullptr &&
      X509_check_host(pair.leaf(), name, 0, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) != 1) {
    return false;
  }
  if (!peerSchemesFit(ssl, pair.key())) return false;
  // TLS 1.3 suites do not name a key kind, and its ECDSA schemes have already fixed the curve.
  if (SSL_version(ssl) == TLS1_3_VERSION) return true;
  return offersSuiteFor(ssl, pair.key()) && supportsCurveOf(ssl, pair.key());
}

bool usePair(SSL* ssl, const CertificatePair& pair) {
  // The last argument, 1, lets the pair replace one that is already set.
  return SSL_use_cert_and_key(ssl, pair.leaf(), pair.key(), pair.extraChain(), 1) == 1;
}

bool issuerAcceptable(SSL* ssl, const CertificatePair& pair) {
  const STACK_OF(X509_NAME)* authorities = SSL_get0_peer_CA_list(ssl);
  if (sk_X509_NAME_num(authorities) <= 0) return true;
  // Looks at the issuer of each certificate in the chain, so a leaf signed by an intermediate also
  // fits when only the intermediate's issuer is listed.
  for (X509* cert : pair.chain()) {
    for (int i = 0; i < sk_X509_NAME_num(authorities); ++i) {
      if (X509_NAME_cmp(X509_get_issuer_name(cert), sk_X509_NAME_value(authorities, i)) == 0) {
        return true;
      }
    }
  }
  return false;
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

int chooseServerPair(SSL* ssl, void* arg) {
  const std::vector<CertificatePair>& pairs = static_cast<const Endpoint*>(arg)->pairs;
  const auto fits = std::find_if(pairs.begin(), pairs.end(), [ssl](const CertificatePair& pair) {
    return clientHelloFits(ssl, pair);
  });
  // The first pair is the fallback when none fits, so the endpoint's list must not be empty.
  return usePair(ssl, fits != pairs.end() ? *fits : pairs.front()) ? 1 : 0;
}

int chooseClientPair(SSL* ssl, void* arg) {
  for (const CertificatePair& pair : static_cast<const Endpoint*>(arg)->pairs) {
    if (issuerAcceptable(ssl, pair) && peerSchemesFit(ssl, pair.key()) &&
        certificateTypeAcceptable(ssl, pair.key())) {
      return usePair(ssl, pair) ? 1 : 0;
    }
  }
  // Success without a pair lets the handshake go on with no client certificate, and the server
  // decides whether to accept that.
  return 1;
}

}  // namespace quorvelin
