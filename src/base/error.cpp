/*
 * Turns errno values and error codes into reasons that start in lower case, so that they can
 * follow an operation and a path within one sentence.
 */
#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace quorvelin {

std::string systemReason(int sysErrno) {
  // Copied at once, as a later strerror call may overwrite its buffer.
  std::string reason = strerror(sysErrno);
  // std::tolower is undefined for negative char values, hence the cast to unsigned char.
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

std::string errorReason(const std::error_code& ec) {
  std::string reason = ec.message();
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

Error Error::fromErrno(int sysErrno, std::string_view op, std::string_view path) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += systemReason(sysErrno);
  return Error(std::move(text), sysErrno);
}

}  // namespace quorvelin
