/*
 * Redirects descriptor 2 into a temporary file, so that output written past the C and C++ streams
 * is caught too.
 */
#include "support/captured_stderr.h"

#include <unistd.h>

namespace quorvelin {

CapturedStderr::CapturedStderr() : saved_(::dup(2)), file_(std::tmpfile()) {
  ::dup2(::fileno(file_), 2);
}

CapturedStderr::~CapturedStderr() {
  restore();
  std::fclose(file_);
}

std::string CapturedStderr::text() {
  restore();
  std::rewind(file_);
  std::string text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), file_)) > 0;) text.append(buffer, n);
  return text;
}

void CapturedStderr::restore() {
  // Makes repeated calls harmless, as text and the destructor both come here.
  if (saved_ < 0) return;
  ::dup2(saved_, 2);
  ::close(saved_);
  saved_ = -1;
}

}  // namespace quorvelin
