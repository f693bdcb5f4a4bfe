/*
 * Creates an SSL_CTX and hands it the endpoint through an ex_data slot, so both are freed
 * together.
 */
#include "tls/context.h"

#include <utility>

#include "tls/ex_data.h"
#include "tls/library_errors.h"

namespace quorvelin {

void freeEndpointSlot(void*, void* endpoint, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<Endpoint*>(endpoint);
}

Error newContext(const SSL_METHOD* method, std::unique_ptr<Endpoint> endpoint,
                 SslContextPtr& context) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (ctx == nullptr) return sslFailure("create TLS context");
  context = SslContextPtr(ctx, SSL_CTX_free);
  if (SSL_CTX_set_ex_data(ctx, exIndex(ExSlot::contextEndpoint), endpoint.get()) != 1) {
    return sslFailure("create TLS context");
  }
  // Released only once the slot holds the pointer: on either failure above, the unique_ptr still
  // frees the endpoint.
  endpoint.release();
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return {};
}

}  // namespace quorvelin
