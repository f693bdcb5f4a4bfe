#pragma once

#include <openssl/ssl.h>

namespace quorvelin {

// ALPN selection of a server (arg: its Endpoint): the first of its protocols that the client
// offers; none when they share none.
int selectProtocol(SSL* ssl, const unsigned char** out, unsigned char* outLength,
                   const unsigned char* offered, unsigned int offeredLength, void* arg);

}  // namespace quorvelin
