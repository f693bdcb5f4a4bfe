#pragma once

// What a certificate pair's private key can do in a handshake.

#include <openssl/evp.h>

#include <cstdint>
#include <vector>

namespace quorvelin {

bool isRsaKey(EVP_PKEY* key);

// The TLS named group of an elliptic-curve key; 0 for other keys and curves TLS does not name.
uint16_t keyGroup(EVP_PKEY* key);

// Whether the key can sign with one of the peer's signature schemes (TLS code points). A TLS 1.2
// peer that lists none takes RSA and ECDSA signatures.
bool schemesFit(EVP_PKEY* key, const std::vector<uint16_t>& schemes, bool tls13);

}  // namespace quorvelin
