#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvelin {

// The failure result of an operation. A default-constructed Error means success.
// System failures keep their errno so callers can tell "does not exist" apart.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text, int sysErrno = 0)
      : failed_(true), text_(std::move(text)), sysErrno_(sysErrno) {}

  // "<op> <path>: <reason>", the reason being the system's text in lower case.
  static Error fromErrno(int sysErrno, std::string_view op, std::string_view path);

  explicit operator bool() const { return failed_; }
  const std::string& text() const { return text_; }
  int sysErrno() const { return sysErrno_; }
  bool notExist() const { return sysErrno_ == ENOENT; }

  // The configuration key the failure concerns, such as "tunnels[0].idle-timeout", so that the
  // reader can name the line that sets it; empty for other failures.
  const std::string& key() const { return key_; }
  Error withKey(std::string key) && {
    key_ = std::move(key);
    return std::move(*this);
  }

 private:
  bool failed_ = false;
  std::string text_;
  int sysErrno_ = 0;
  std::string key_;
};

// The system's text for an errno value, starting in lower case ("no such file or directory").
std::string systemReason(int sysErrno);
// The same for an error code of the networking library.
std::string errorReason(const std::error_code& ec);

}  // namespace quorvelin
