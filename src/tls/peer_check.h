#pragma once

// How a peer's certificates are checked once they have arrived: the library's chain
// verification and the pinned-certificate check, which either side can add.

#include <openssl/ssl.h>

#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace quorvelin {

using Bytes = std::vector<unsigned char>;

struct PeerCheck {
  // The library's own chain verification runs first.
  bool verifyChain = false;
  bool pinned = false;
  // Only the first presented certificate may match the pin: without chain verification it is
  // the only one whose private key the handshake proves.
  bool firstOnly = false;
  // The bodies of every PEM block of the side's CA texts.
  std::vector<Bytes> pins;
  const char* failureText = "";
};

// The bodies of every PEM block of the CA texts, of any type and with any headers.
std::vector<Bytes> pemBodies(const List<CertItem>& items);

// Stands in for the library's verification of the peer's certificate list; arg is the
// context's Endpoint.
int checkPeer(X509_STORE_CTX* store, void* arg);

// After a failed handshake: why the peer's certificate was refused, the pinned-certificate
// check's failure text or the library's verification reason. Success when the certificate was
// not the cause.
Error peerVerifyError(const SSL* ssl);

}  // namespace quorvelin
