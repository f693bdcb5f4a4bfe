#pragma once

namespace quorvelin {

// Whether the kernel has a TLS upper layer for TCP (its tls module), asked once per process.
// Where it has none, the library's attempt to hand over the record layer would cost two failing
// system calls on every connection.
bool kernelOffersTls();

}  // namespace quorvelin
