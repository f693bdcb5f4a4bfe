#pragma once

#include <openssl/types.h>

#include <cstddef>

namespace quorvelin {

// The library keeps its algorithms, and the locks and reference counts that guard them, per
// library context: shared by every worker, they cost each handshake more CPU with every core
// that takes them. Each worker gets a context of its own, loaded with the same configuration
// file as the process's default one.

// A context configured as the default one is: from the same file, where there is one (a missing
// file leaves the default one unconfigured too), with this program's slots registered. Null
// where it cannot be had.
OSSL_LIB_CTX* newWorkerLibrary();

// Makes one per worker; once, before the workers start and before any TLS context is built. A
// worker whose context cannot be made shares the default one.
void makeWorkerLibraries(size_t workers);
// The context of worker `index`; null (the default context) where none was made, as in the
// starting process.
OSSL_LIB_CTX* workerLibrary(size_t index);
// How many TLS contexts a tunnel builds: one per worker context, else one.
size_t contextCopies();

// Makes a library context the calling thread's default while it lives: everything the library
// makes meanwhile without naming a context (keys, certificates, TLS contexts) belongs to it.
class LibraryScope {
 public:
  explicit LibraryScope(OSSL_LIB_CTX* library);
  ~LibraryScope();
  LibraryScope(const LibraryScope&) = delete;
  LibraryScope& operator=(const LibraryScope&) = delete;

 private:
  OSSL_LIB_CTX* previous_;
};

}  // namespace quorvelin
