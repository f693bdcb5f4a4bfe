#include "tls/ca_pool.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <string_view>
#include <utility>

#include "tls/library_errors.h"

namespace quorvelin {

namespace {

constexpr char kCaWarning[] = "Falied to load CA certificate file: %s.";

// Appends every CERTIFICATE block without headers that parses; tells whether one did.
bool appendCertificates(std::string_view text, std::vector<X509Ptr>& certs) {
  ERR_set_mark();
  bool added = false;
  PemBlock block;
  while (DecodePem(text, block, text)) {
    if (block.type != "CERTIFICATE" || !block.headers.empty()) continue;
    const unsigned char* at = block.bytes.data();
    X509Ptr cert(d2i_X509(nullptr, &at, static_cast<long>(block.bytes.size())));
    if (!cert || at != block.bytes.data() + block.bytes.size()) continue;
    certs.push_back(std::move(cert));
    added = true;
  }
  ERR_pop_to_mark();
  return added;
}

}  // namespace

std::vector<X509Ptr> parseCaPool(const List<CertItem>& items, Warnings& warnings) {
  std::vector<X509Ptr> certs;
  for (const CertItem& item : items) {
    if (!appendCertificates(item.CertPem, certs)) {
      warnings.push_back({{}, kCaWarning, {item.CertFile}});
    }
  }
  return certs;
}

Error installCaPool(SSL_CTX* ctx, const std::vector<X509Ptr>& certs, bool nameInRequest) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const X509Ptr& cert : certs) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) return sslFailure("add CA certificate");
    if (nameInRequest && SSL_CTX_add_client_CA(ctx, cert.get()) != 1) {
      return sslFailure("name acceptable CA");
    }
  }
  // Whatever the CA texts hold is trusted as it stands, an intermediate or a leaf too, not only
  // self-signed roots.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
  return {};
}

}  // namespace quorvelin
