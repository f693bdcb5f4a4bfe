/*
 * Turns the OpenSSL error queue of the current thread into readable errors, taking the earliest
 * entry before the rest is discarded.
 */
#include "tls/library_errors.h"

#include <openssl/err.h>

#include <string>

#include "base/format.h"

namespace quorvelin {

Error sslFailure(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  // A code without reason text is dropped here, while tlsLibraryError shows its number through
  // libraryReason.
  if (reason == nullptr) return Error(std::string(what));
  return Error(Sprintf("%s: %s", {std::string(what), std::string(reason)}));
}

Error tlsLibraryError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error("tls: " + std::string(what));
  return Error("tls: " + std::string(what) + ": " + libraryReason(code));
}

std::string libraryReason(unsigned long code) {
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(code));
}

}  // namespace quorvelin
