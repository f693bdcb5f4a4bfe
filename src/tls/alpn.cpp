/*
 * Walks the client's offer, a run of length-prefixed names, once per configured protocol, so the
 * server's order decides.
 */
#include "tls/alpn.h"

#include <cstring>
#include <string>

#include "tls/context.h"

namespace quorvelin {

int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength,
                   const unsigned char* offered, unsigned int offeredLength, void* arg) {
  for (const std::string& protocol : static_cast<const Endpoint*>(arg)->nextProtos) {
    unsigned int at = 0;
    while (at < offeredLength) {
      const unsigned int length = offered[at];
      const unsigned char* name = offered + at + 1;
      // Keeps the comparison inside the offer: at 5 of 8 bytes, a name may take 2 at most.
      if (length > offeredLength - at - 1) break;
      if (length != 0 && length == protocol.size() &&
          std::memcmp(name, protocol.data(), length) == 0) {
        *out = name;
        *outLength = static_cast<unsigned char>(length);
        // out points into the client's offer.
        return SSL_TLSEXT_ERR_OK;
      }
      at += 1 + length;
    }
  }
  // Answered with a no_application_protocol alert.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace quorvelin
