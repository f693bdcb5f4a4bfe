/*
 * Makes keys and certificates in memory with OpenSSL and turns them into PEM or DER for tests. A
 * key from generateKey goes into makeCertificate; makeIdentity joins the two steps and adds the
 * PEM text of both. The OpenSSL PEM writers share writePem, while pemText puts its block together
 * by hand. Failed OpenSSL calls are reported through EXPECT checks, which record the failure
 * without ending the calling test.
 */
#include "support/test_certs.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>

namespace quorvelin {

namespace {

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// Writes through a memory BIO and returns what was written.
template <typename Write>
std::string writePem(Write write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  EXPECT_EQ(write(bio.get()), 1);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which goes away with bio, so the bytes are copied
  // into the returned string first.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

// Parses value in OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. The context supplies the issuer and subject for values that refer to them.
bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked.
  X509_EXTENSION_free(extension);
  return added;
}

}  // namespace

EvpPkeyPtr generateKey(const std::string& type) {
  EVP_PKEY* key = nullptr;
  if (type == "RSA") {
    // The call is variadic and reads the RSA size as a size_t, so a plain int literal would have
    // the wrong type.
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  } else if (type == "EC") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, type.c_str());
  }
  EXPECT_NE(key, nullptr) << type;
  return EvpPkeyPtr(key);
}

X509Ptr makeCertificate(EVP_PKEY* key, const CertSpec& wanted, X509* issuer, EVP_PKEY* issuerKey) {
  // Shared by all calls in the process, and atomic so that concurrent calls also get different
  // numbers.
  static std::atomic<long> serial = 1;
  X509Ptr made(X509_new());
  X509* cert = made.get();
  // Without an issuer the certificate takes that place itself and key signs it.
  X509* issuerCert = issuer != nullptr ? issuer : cert;
  EVP_PKEY* signer = issuer != nullptr ? issuerKey : key;
  const int signerType = EVP_PKEY_get_base_id(signer);
  // Edwards-curve keys sign without a separate digest.
  const EVP_MD* digest =
      signerType == EVP_PKEY_ED25519 || signerType == EVP_PKEY_ED448 ? nullptr : EVP_sha256();
  X509_NAME* subject = X509_get_subject_name(cert);
  // The chain stops at the first failing step and its order matters: the subject is filled before
  // the issuer name, which a self-signed certificate copies from its own subject, and signing
  // comes last because the signature covers the fields set before it. X509_sign returns the
  // signature's length, hence > 0.
  const bool built =
      key != nullptr && X509_set_version(cert, X509_VERSION_3) == 1 &&
      ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(cert), -60) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert), 3600) != nullptr &&
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(wanted.commonName.c_str()),
                                 -1, -1, 0) == 1 &&
      X509_set_issuer_name(cert, X509_get_subject_name(issuerCert)) == 1 &&
      X509_set_pubkey(cert, key) == 1 &&
      (!wanted.ca || (addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE") &&
                      addExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign"))) &&
      (wanted.altNames.empty() ||
       addExtension(cert, issuerCert, NID_subject_alt_name, wanted.altNames)) &&
      X509_sign(cert, signer, digest) > 0;
  EXPECT_TRUE(built) << wanted.commonName;
  return made;
}

// certPem holds this certificate alone, so a test that needs the chain must append the issuer's
// certPem itself.
Identity makeIdentity(const std::string& keyType, const CertSpec& wanted, const Identity* issuer) {
  Identity id;
  id.key = generateKey(keyType);
  id.cert = issuer != nullptr
                ? makeCertificate(id.key.get(), wanted, issuer->cert.get(), issuer->key.get())
                : makeCertificate(id.key.get(), wanted);
  id.certPem = certificatePem(id.cert.get());
  id.keyPem = pkcs8Pem(id.key.get());
  return id;
}

std::string certificatePem(X509* cert) {
  return writePem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}

std::string pkcs8Pem(EVP_PKEY* key) {
  return writePem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

// Without a cipher the passphrase has no effect. Key types with no traditional form, such as
// Ed25519, make the writer fail.
std::string traditionalPem(EVP_PKEY* key, const EVP_CIPHER* cipher, const std::string& passphrase) {
  return writePem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey_traditional(
        bio, key, cipher, reinterpret_cast<const unsigned char*>(passphrase.data()),
        static_cast<int>(passphrase.size()), nullptr, nullptr);
  });
}

std::string encryptedPkcs8Pem(EVP_PKEY* key, const std::string& passphrase) {
  return writePem([&](BIO* bio) {
    return PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), passphrase.data(),
                                         static_cast<int>(passphrase.size()), nullptr, nullptr);
  });
}

std::string parametersPem(EVP_PKEY* key) {
  return writePem([&](BIO* bio) { return PEM_write_bio_Parameters(bio, key); });
}

std::string publicKeyPem(EVP_PKEY* key) {
  return writePem([&](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key); });
}

Bytes pkcs8Der(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // A null der makes the library allocate the buffer, which is copied and then freed below. The
  // encoding follows the key type: the type-specific one for RSA and EC, PKCS #8 for types without
  // one, such as Ed25519.
  const int size = i2d_PrivateKey(key, &der);
  EXPECT_GT(size, 0);
  Bytes bytes(der, der + size);
  OPENSSL_free(der);
  return bytes;
}

std::string pemText(const std::string& type, const std::vector<std::string>& headers,
                    const Bytes& body) {
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
  // terminating NUL, hence the + 1. For 80 bytes that is 4 * 27 + 1 = 109, cut to 108 by the
  // resize and split into lines of 64 and 44.
  std::string base64(4 * ((body.size() + 2) / 3) + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), body.data(),
                                   static_cast<int>(body.size()));
  base64.resize(static_cast<size_t>(size));
  std::string text = "-----BEGIN " + type + "-----\n";
  for (const std::string& header : headers) text += header + "\n";
  if (!headers.empty()) text += "\n";
  for (size_t i = 0; i < base64.size(); i += 64) text += base64.substr(i, 64) + "\n";
  return text + "-----END " + type + "-----\n";
}

// The returned name belongs to the library; the caller must not free it.
const char* negotiatedGroup(SSL* ssl) {
#if OPENSSL_VERSION_NUMBER >= 0x30200000L
  return SSL_get0_group_name(ssl);
#else
  // Before 3.2 every group the library has is one of its own numbers.
  const int group = SSL_get_negotiated_group(ssl);
  return group == 0 ? nullptr : OBJ_nid2sn(group);
#endif
}

}  // namespace quorvelin
