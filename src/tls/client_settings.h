#pragma once

// The TLS client settings of a tunnel's connect side, built once and shared by its dials.

#include <openssl/ssl.h>

#include <string>

#include "base/error.h"
#include "config/config.h"
#include "tls/context.h"
#include "tls/settings.h"

namespace quorvelin {

// What a TLS dial to the backend needs: the client context and the server name to send and to
// verify. The context is shared by the connections of the tunnel: configure the SSL made from it,
// never the context itself.
struct ClientTls {
  SslContextPtr context;
  std::string serverName;
  // Set when these settings cannot make a connection (an application protocol list the library
  // refuses, say); prepareClientSsl returns it, so that every dial with them fails with it.
  Error error;
};

// The client settings of a tunnel whose connect side is TLS, built in the calling thread's library
// context, with the side's custom text as parsed when the tunnel started; with `warn`, broken
// client pairs and CA files are warned about.
ClientTls buildClientSettings(const Tunnel& tunnel, const TlsSettings& custom, bool warn);

// Prepares a new client SSL from those settings: name indication (left out for an IP address)
// and the check of the backend's certificate against the server name or IP address.
Error prepareClientSsl(SSL* ssl, const ClientTls& settings);

}  // namespace quorvelin
