#pragma once

// Which certificate pair a server with several presents, chosen per handshake from the client's
// hello before any session is looked up.

#include <openssl/ssl.h>

#include <string>

namespace quorvelin {

// The session id context under the pair at this index. A session or ticket carries the context
// it was made under and resumes only where it is the same, so only where the same pair is
// chosen again: a session made for one name never resumes under another name's certificate.
std::string pairSessionContext(size_t index);

// Client hello callback (arg: the server's Endpoint): presents the first pair that suits the
// hello, its server name and algorithms, else the first pair, and sets that pair's session id
// context.
int chooseServerPair(SSL* ssl, int* alert, void* arg);

}  // namespace quorvelin
