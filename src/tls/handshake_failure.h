#pragma once

namespace quorvelin {

// Why a TLS handshake failed, in the few kinds an operator tells apart.
enum class HandshakeFailure {
  clientCertificate,  // missing, unverified or not the pinned one
  protocol,           // no version, cipher, group or application protocol in common; not TLS
  timeout,
  other,  // the peer closed or reset, a failure of the library or the system
};

}  // namespace quorvelin
