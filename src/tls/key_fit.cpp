/*
 * Judges from a private key's type, and for elliptic curves its curve, which signature schemes and
 * which named group it can serve. schemesFit walks the peer's list and asks signsWith about one
 * entry after another until one suits. signsWith and keyGroup both read the curve through
 * keyCurve, so a curve the library cannot name ends up with neither a TLS 1.3 scheme nor a group.
 */
#include "tls/key_fit.h"

#include <openssl/objects.h>

namespace quorvelin {

namespace {

int keyCurve(EVP_PKEY* key) {
  char name[80] = {};
  size_t length = 0;
  if (EVP_PKEY_get_group_name(key, name, sizeof(name), &length) != 1) return NID_undef;
  return OBJ_txt2nid(name);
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

// Whether the key can sign the handshake with the signature scheme.
bool signsWith(EVP_PKEY* key, uint16_t scheme, bool tls13) {
  // The code point splits into two bytes: 0x0503 gives hash 5 and signature 3, which a P-256 key
  // may use in TLS 1.2, while TLS 1.3 leaves it to P-384 keys.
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

}  // namespace

bool isRsaKey(EVP_PKEY* key) {
  const int type = EVP_PKEY_get_base_id(key);
  return type == EVP_PKEY_RSA || type == EVP_PKEY_RSA_PSS;
}

uint16_t keyGroup(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return 0;
  switch (keyCurve(key)) {
    case NID_X9_62_prime256v1:
      return 23;
    case NID_secp384r1:
      return 24;
    case NID_secp521r1:
      return 25;
    // The Brainpool curves have a group here but no scheme in tls13EcdsaScheme.
    case NID_brainpoolP256r1:
      return 26;
    case NID_brainpoolP384r1:
      return 27;
    case NID_brainpoolP512r1:
      return 28;
    default:
      return 0;
  }
}

bool schemesFit(EVP_PKEY* key, const std::vector<uint16_t>& schemes, bool tls13) {
  if (schemes.empty()) {
    const int type = EVP_PKEY_get_base_id(key);
    // RSA-PSS and Edwards-curve keys are refused, as they cannot make the plain RSA or ECDSA
    // signatures assumed here.
    return !tls13 && (type == EVP_PKEY_RSA || type == EVP_PKEY_EC);
  }
  for (const uint16_t scheme : schemes) {
    if (signsWith(key, scheme, tls13)) return true;
  }
  return false;
}

}  // namespace quorvelin
