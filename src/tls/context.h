#pragma once

// A TLS context together with what its callbacks read: the endpoint it was built for.

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/keypair.h"
#include "tls/peer_check.h"

namespace quorvelin {

using SslContextPtr = std::shared_ptr<SSL_CTX>;

struct Endpoint {
  std::vector<CertificatePair> pairs;
  PeerCheck check;
  // A server's application protocols, in its order of preference.
  std::vector<std::string> nextProtos;
};

// Frees the endpoint with its context.
void freeEndpointSlot(void* context, void* endpoint, CRYPTO_EX_DATA* data, int index, long, void*);

// A new context that owns the endpoint, so that it lives as long as any SSL made from the
// context. Idle connections of the context hold no record buffers.
Error newContext(const SSL_METHOD* method, std::unique_ptr<Endpoint> endpoint,
                 SslContextPtr& context);

}  // namespace quorvelin
