#pragma once

#include <openssl/ssl.h>

namespace quorvelin {

// Certificate callback of a client (arg: its Endpoint): on a certificate request the first pair
// that suits it, its acceptable authorities and algorithms, or none.
int chooseClientPair(SSL* ssl, void* arg);

}  // namespace quorvelin
