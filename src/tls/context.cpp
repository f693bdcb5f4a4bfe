/*
 * Creates an SSL_CTX and ties the endpoint's lifetime to it through an ex-data slot, whose free
 * callback deletes the endpoint together with the context.
 */
#include "tls/context.h"

#include <utility>

#include "tls/library_errors.h"

namespace quorvelin {

namespace {

void freeEndpoint(void*, void* endpoint, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<Endpoint*>(endpoint);
}

int endpointIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeEndpoint);
  return index;
}

}  // namespace

Error newContext(const SSL_METHOD* method, std::unique_ptr<Endpoint> endpoint,
                 SslContextPtr& context) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (ctx == nullptr) return sslFailure("create TLS context");
  context = SslContextPtr(ctx, SSL_CTX_free);
  if (SSL_CTX_set_ex_data(ctx, endpointIndex(), endpoint.get()) != 1) {
    return sslFailure("create TLS context");
  }
  // The context owns the endpoint from here: released before the store succeeded, a failure would
  // leak it; not released, it would be deleted twice.
  endpoint.release();
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return {};
}

}  // namespace quorvelin
