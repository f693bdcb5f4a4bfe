#pragma once

// The TLS settings of both tunnel sides: the server context built once per tunnel and shared
// read-only by its connections, the client settings for each backend connection, and the
// pinned-certificate check.

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "config/config.h"

namespace quorvelin {

using SslContextPtr = std::shared_ptr<SSL_CTX>;

// Builds the server context of a tunnel whose listen side has certificates. Pairs that fail to
// load are warned about and left out; an invalid listen-side custom text ends the process with
// status 2. An error comes back when no pair could be loaded: no TLS server can start then.
Error buildServerContext(const Tunnel& tunnel, SslContextPtr& context);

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

// After a failed handshake: why the peer's certificate was refused, the pinned-certificate
// check's failure text or the library's verification reason. Success when the certificate was
// not the cause.
Error peerVerifyError(const SSL* ssl);

}  // namespace quorvelin
