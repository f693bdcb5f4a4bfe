#pragma once

namespace quorvelin {

// Whether the kernel has a TLS upper layer for TCP (its tls module), asked once per process.
// Where it has none, the library's attempt to hand over the record layer would cost two failing
// system calls on every connection.
bool kernelOffersTls();

// Whether the kernel and the library can both carry TLS 1.3 past a key update: the kernel takes
// new keys on a socket that already has some (Linux 6.14 and later), and the library receives
// with the kernel (OpenSSL 3.2 and later). Asked once per process.
bool kernelFollowsTls13KeyUpdates();

}  // namespace quorvelin
