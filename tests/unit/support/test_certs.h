#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "config/keypair.h"

namespace quorvelin {

using Bytes = std::vector<unsigned char>;

// "RSA" (2048 bits), "EC" (P-256), or a type the library makes without parameters, such as
// "ED25519" or "ED448".
EvpPkeyPtr generateKey(const std::string& type);

struct CertSpec {
  std::string commonName;
  // subjectAltName value, such as "DNS:backend.test,IP:127.0.0.1"; empty for none.
  std::string altNames{};
  bool ca = false;
};

// A version 3 certificate for key, valid from a minute ago for an hour, with a serial number of
// its own; self-signed when issuer is null, else signed with issuerKey.
X509Ptr makeCertificate(EVP_PKEY* key, const CertSpec& wanted, X509* issuer = nullptr,
                        EVP_PKEY* issuerKey = nullptr);

// A key with its certificate, both also as PEM text (the key in PKCS #8).
struct Identity {
  EvpPkeyPtr key;
  X509Ptr cert;
  std::string certPem;
  std::string keyPem;
};

// A fresh key of keyType and its certificate; self-signed when issuer is null.
Identity makeIdentity(const std::string& keyType, const CertSpec& wanted,
                      const Identity* issuer = nullptr);

std::string certificatePem(X509* cert);
std::string pkcs8Pem(EVP_PKEY* key);
// "RSA PRIVATE KEY" or "EC PRIVATE KEY", with RFC 1423 encryption when a cipher is given.
std::string traditionalPem(EVP_PKEY* key, const EVP_CIPHER* cipher = nullptr,
                           const std::string& passphrase = "");
std::string encryptedPkcs8Pem(EVP_PKEY* key, const std::string& passphrase);
std::string parametersPem(EVP_PKEY* key);
std::string publicKeyPem(EVP_PKEY* key);
Bytes pkcs8Der(EVP_PKEY* key);

// A PEM block built by hand, for inputs that no OpenSSL writer produces.
std::string pemText(const std::string& type, const std::vector<std::string>& headers,
                    const Bytes& body);

// The library's name of the key exchange group a finished handshake agreed on, such as "x25519"
// or "X25519MLKEM768" (its case varies between versions); null when none was.
const char* negotiatedGroup(SSL* ssl);

}  // namespace quorvelin
