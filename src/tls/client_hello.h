#pragma once

// A client's hello as it stands before the library has acted on it: what a server needs to
// choose its certificate pair before it looks for a session to resume.

#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvelin {

struct ClientHello {
  // The host name of the name indication; empty when there is none.
  std::string serverName;
  // Whether the handshake will be TLS 1.3: the client offers it and the server allows it.
  bool tls13 = false;
  // Signature schemes, empty when the client lists none.
  std::vector<uint16_t> schemes;
  // Named groups, empty when the client lists none.
  std::vector<uint16_t> groups;
  // Whether the client offers a TLS 1.2 suite, enabled here, that an RSA or an ECDSA key signs.
  bool rsaSuite = false;
  bool ecdsaSuite = false;
};

// Reads the hello from inside the library's client hello callback. Malformed extensions read
// as absent: the library refuses the hello itself.
ClientHello readClientHello(SSL* ssl);

}  // namespace quorvelin
