#pragma once

// CA pools from a side's CA texts: the trust anchors of its verification.

#include <openssl/ssl.h>

#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/keypair.h"
#include "tls/warnings.h"

namespace quorvelin {

// Every CERTIFICATE block without headers that parses, in order; an entry that adds none is
// warned about.
std::vector<X509Ptr> parseCaPool(const List<CertItem>& items, Warnings& warnings);

// Makes the certificates the context's trust anchors; a server also names them as the
// acceptable authorities of its certificate request.
Error installCaPool(SSL_CTX* ctx, const std::vector<X509Ptr>& certs, bool nameInRequest);

}  // namespace quorvelin
