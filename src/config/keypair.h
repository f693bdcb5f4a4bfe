#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quorvelin {

// One block of PEM text: "-----BEGIN <type>-----", optional "Name: value" header lines, a base64
// body and "-----END <type>-----".
struct PemBlock {
  std::string type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<unsigned char> bytes;

  // The value of the first header with this exact name, or nullptr.
  const std::string* header(std::string_view name) const;
};

// Finds the first well-formed PEM block of text; text before it and malformed candidates are
// passed over. On success rest is the text after the block's END line, ready for the next call.
bool DecodePem(std::string_view text, PemBlock& block, std::string_view& rest);

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct X509StackDeleter {
  void operator()(STACK_OF(X509) * certs) const { sk_X509_pop_free(certs, X509_free); }
};
struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackDeleter>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

// A certificate chain with the private key of its first certificate, in the form that
// SSL_CTX_use_cert_and_key(ctx, leaf(), key(), extraChain(), 1) takes. Default-constructed and
// moved-from pairs are empty.
class CertificatePair {
 public:
  CertificatePair() = default;
  CertificatePair(X509Ptr leaf, X509StackPtr extraChain, EvpPkeyPtr key)
      : leaf_(std::move(leaf)), extraChain_(std::move(extraChain)), key_(std::move(key)) {}

  bool empty() const { return !leaf_; }
  X509* leaf() const { return leaf_.get(); }
  // The certificates after the leaf, in the order of the certificate text; owned by the pair.
  STACK_OF(X509) * extraChain() const { return extraChain_.get(); }
  EVP_PKEY* key() const { return key_.get(); }
  // The whole chain, leaf first.
  std::vector<X509*> chain() const;

 private:
  X509Ptr leaf_;
  X509StackPtr extraChain_;
  EvpPkeyPtr key_;
};

// Builds the pair from the CERTIFICATE blocks of certPem and the first PEM block of keyPem,
// decrypting a legacy encrypted key (DEK-Info header) with passphrase. A wrong pass phrase gives
// exactly "x509: decryption password incorrect". On error pair is empty. Safe to call from many
// threads at once.
Error X509KeyPair(std::string_view certPem, std::string_view keyPem, std::string_view passphrase,
                  CertificatePair& pair);

}  // namespace quorvelin
