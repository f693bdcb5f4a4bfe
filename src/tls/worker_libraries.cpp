/*
 * Builds an OpenSSL library context for each worker and lets a thread switch its default context
 * for a scope. A context counts as made only once slot registration and configuration have both
 * succeeded. The finished list is then looked up by worker index.
 */
#include "tls/worker_libraries.h"

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <unistd.h>

#include <vector>

#include "tls/ex_data.h"

namespace quorvelin {

namespace {

// Made before the workers start and never changed after: read without a lock.
std::vector<OSSL_LIB_CTX*>& libraries() {
  static std::vector<OSSL_LIB_CTX*> made;
  return made;
}

}  // namespace

OSSL_LIB_CTX* newWorkerLibrary() {
  OSSL_LIB_CTX* library = OSSL_LIB_CTX_new();
  if (library == nullptr) return nullptr;
  bool ready = false;
  {
    const LibraryScope scope(library);
    // Before anything else takes a number of the context's own.
    ready = registerExSlots();
  }
  char* file = CONF_get1_default_config_file();
  // No file, or one this process cannot read, counts as success; a readable file that fails to
  // load discards the context.
  ready = ready && (file == nullptr || ::access(file, R_OK) != 0 ||
                    OSSL_LIB_CTX_load_config(library, file) == 1);
  OPENSSL_free(file);
  if (ready) return library;
  ERR_clear_error();
  OSSL_LIB_CTX_free(library);
  return nullptr;
}

void makeWorkerLibraries(size_t workers) {
  std::vector<OSSL_LIB_CTX*>& made = libraries();
  // A failure is stored as null, so positions still match worker indexes and contextCopies()
  // counts it too.
  for (size_t i = 0; i < workers; ++i) made.push_back(newWorkerLibrary());
}

OSSL_LIB_CTX* workerLibrary(size_t index) {
  const std::vector<OSSL_LIB_CTX*>& made = libraries();
  return index < made.size() ? made[index] : nullptr;
}

size_t contextCopies() { return libraries().empty() ? 1 : libraries().size(); }

// With a null library nothing is switched, and previous_ stays null so that the destructor
// restores nothing.
LibraryScope::LibraryScope(OSSL_LIB_CTX* library)
    : previous_(library ? OSSL_LIB_CTX_set0_default(library) : nullptr) {}

LibraryScope::~LibraryScope() {
  if (previous_ != nullptr) OSSL_LIB_CTX_set0_default(previous_);
}

}  // namespace quorvelin
