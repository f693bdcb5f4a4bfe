#pragma once

#include <openssl/ssl.h>

#include "proxy/header.h"

namespace quorvelin {

// What a finished handshake of the server side settled, as the PROXY protocol carries it on.
// A client certificate counts as verified only where the side checks them (`checked`): a mode
// that only asks for one takes any.
proxy::TlsFacts sessionFacts(const SSL* ssl, bool checked);

// The client certificate's subject in the one-line form of RFC 2253 ("CN=client,O=Example");
// empty without one.
std::string clientSubject(const SSL* ssl);

}  // namespace quorvelin
