#pragma once

#include <cstdio>
#include <string>

namespace quorvelin {

// Collects what the process writes on standard error while it lives.
class CapturedStderr {
 public:
  CapturedStderr();
  ~CapturedStderr();
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  // Gives standard error back and returns what was written to it.
  std::string text();

 private:
  void restore();

  int saved_;
  std::FILE* file_;
};

}  // namespace quorvelin
