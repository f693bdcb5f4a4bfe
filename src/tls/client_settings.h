#pragma once

// The TLS client settings of a tunnel's connect side, for each backend connection.

#include <openssl/ssl.h>

#include <string>

#include "base/error.h"
#include "config/config.h"
#include "tls/context.h"

namespace quorvelin {

// What a TLS dial to the backend needs: the client context and the server name to send and to
// verify. The context may be shared with other connections of the tunnel: configure the SSL made
// from it, never the context itself.
struct ClientTls {
  SslContextPtr context;
  std::string serverName;
  // Set when these settings cannot make a connection (an application protocol list the library
  // refuses, say); prepareClientSsl returns it, so that every dial with them fails with it.
  Error error;
};

// The client settings for one backend connection of a tunnel whose connect side is TLS. Broken
// client pairs and CA files are warned about on every call, as if built afresh.
ClientTls buildClientSettings(const Tunnel& tunnel);

// Prepares a new client SSL from those settings: name indication (left out for an IP address)
// and the check of the backend's certificate against the server name or IP address.
Error prepareClientSsl(SSL* ssl, const ClientTls& settings);

}  // namespace quorvelin
