/*
 * Reads what a finished handshake settled out of the SSL and copies it into plain values, so the
 * results do not depend on the connection's lifetime. sessionFacts gathers the protocol, name,
 * cipher and certificate details; clientSubject renders the certificate's full subject separately.
 */
#include "tls/session_facts.h"

#include <openssl/x509.h>

#include <memory>

namespace quorvelin {
namespace {

std::string commonName(X509* certificate) {
  const X509_NAME* subject = X509_get_subject_name(certificate);
  // Searching from -1 finds the first common name; any further ones are ignored.
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, data);
  // On failure no buffer was allocated, so there is nothing to free.
  if (length < 0) return {};
  std::string name(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  return name;
}

}  // namespace

proxy::TlsFacts sessionFacts(const SSL* ssl, bool checked) {
  proxy::TlsFacts facts;
  const unsigned char* alpn = nullptr;
  unsigned alpnLength = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpnLength);
  // The protocol name has no terminating zero, so its length must be used.
  if (alpn) facts.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLength);
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
    facts.serverName = name;
  }
  facts.version = SSL_get_version(ssl);
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl)) {
    facts.cipher = SSL_CIPHER_get_name(cipher);
  }
  const std::unique_ptr<X509, decltype(&X509_free)> certificate(SSL_get1_peer_certificate(ssl),
                                                                X509_free);
  if (certificate) {
    facts.clientCertificate = true;
    // In a resumed session the certificate comes from the stored session; the client did not
    // present it this time.
    facts.certificateInHandshake = SSL_session_reused(ssl) == 0;
    facts.clientCommonName = commonName(certificate.get());
    // An unchecked certificate would read as X509_V_OK, because checkPeer accepts it without
    // setting an error. The unspecified error, which is not zero, keeps it from passing as
    // verified.
    facts.verifyResult =
        checked ? static_cast<uint32_t>(SSL_get_verify_result(ssl)) : X509_V_ERR_UNSPECIFIED;
  }
  return facts;
}

std::string clientSubject(const SSL* ssl) {
  const std::unique_ptr<X509, decltype(&X509_free)> certificate(SSL_get1_peer_certificate(ssl),
                                                                X509_free);
  if (!certificate) return {};
  const std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (!out || X509_NAME_print_ex(out.get(), X509_get_subject_name(certificate.get()), 0,
                                 XN_FLAG_RFC2253) < 0) {
    return {};
  }
  char* data = nullptr;
  // Points into the BIO's own unterminated memory, so the text is copied by length before out is
  // freed.
  const long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

}  // namespace quorvelin
