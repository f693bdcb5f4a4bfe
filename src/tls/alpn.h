#pragma once

#include <openssl/ssl.h>

namespace quorvelin {

// ALPN selection of a server (arg: its Endpoint): the first of its protocols that the client
// offers. A client that offers only others is refused; one that offers none is not asked.
int selectProtocol(SSL* ssl, const unsigned char** out, unsigned char* outLength,
                   const unsigned char* offered, unsigned int offeredLength, void* arg);

}  // namespace quorvelin
