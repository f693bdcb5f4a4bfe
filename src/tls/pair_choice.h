#pragma once

// Which of an endpoint's certificate pairs a handshake presents.

#include <openssl/ssl.h>

namespace quorvelin {

// Certificate callback of a server with several pairs (arg: its Endpoint): per handshake the
// first pair that suits the client's hello, its server name and algorithms, else the first pair.
int chooseServerPair(SSL* ssl, void* arg);

// Certificate callback of a client (arg: its Endpoint): on a certificate request the first pair
// that suits it, its acceptable authorities and algorithms, or none.
int chooseClientPair(SSL* ssl, void* arg);

}  // namespace quorvelin
