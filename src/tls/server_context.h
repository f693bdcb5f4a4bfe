#pragma once

// The TLS server context of a tunnel's listen side, built once per tunnel and worker library
// context and shared read-only by the connections of that worker.

#include "base/error.h"
#include "config/config.h"
#include "tls/context.h"
#include "tls/settings.h"

namespace quorvelin {

// Builds the server context of a tunnel whose listen side has certificates, with the side's
// custom text as parsed when the tunnel started. Pairs that fail to load are warned about and
// left out. An error comes back when no pair could be loaded: no TLS server can start then.
// `reportWarnings` is false for a further copy, whose warnings its first copy gave.
Error buildServerContext(const Tunnel& tunnel, const TlsSettings& custom, bool reportWarnings,
                         SslContextPtr& context);

// Whether a client certificate that the side accepts has passed a check: the chain's
// verification or the pinned-certificate check. Its words are already validated.
bool checksClientCertificates(const TCPListen& listen);

}  // namespace quorvelin
