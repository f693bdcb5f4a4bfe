/*
 * Feeds arbitrary bytes as a custom setting text to applyCustom and aborts when an error has an
 * unexpected wording or a protocol version outside the accepted range comes out. The resulting
 * settings, even those left after a refusal, are then applied to a fresh client context and a
 * fresh server context. The cipher suite names are filled once, before the first input.
 */
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "tls/custom_settings.h"
#include "tls/settings.h"

namespace {

using SslCtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

bool startsWith(const std::string& text, std::string_view prefix) {
  return std::string_view(text).starts_with(prefix);
}

// The settings go on to a client and a server context, as a tunnel's two sides use them.
void applyToBothSides(const quorvelin::TlsSettings& settings) {
  for (const SSL_METHOD* method : {TLS_client_method(), TLS_server_method()}) {
    SslCtxPtr ctx(SSL_CTX_new(method), SSL_CTX_free);
    if (!ctx) std::abort();
    quorvelin::applyToContext(settings, ctx.get());
    // OpenSSL queues errors per thread, so entries left here would otherwise carry over into the
    // next context and the next input.
    ERR_clear_error();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quorvelin::fillCipherSuiteNames();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  quorvelin::TlsSettings settings;
  const quorvelin::Error err = quorvelin::applyCustom(text, settings);
  if (err && !startsWith(err.text(), "Invalid custom setting: \"") &&
      !startsWith(err.text(), "Unknown custom setting: \"")) {
    std::abort();
  }
  // Only words of the tables get through.
  for (const uint16_t version : {settings.MinVersion, settings.MaxVersion}) {
    // 0 passes as well; 0x0300 to 0x0304 are SSL 3.0 to TLS 1.3.
    if (version != 0 && (version < 0x0300 || version > 0x0304)) std::abort();
  }
  applyToBothSides(settings);
  return 0;
}
