/*
 * Remembers a variable's former value and puts it back on destruction, or unsets the variable
 * again if it had none.
 */
#include "support/scoped_env.h"

#include <cstdlib>
#include <utility>

namespace quorvelin {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  set(value);
}

ScopedEnv::~ScopedEnv() { set(old_); }

void ScopedEnv::set(const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace quorvelin
