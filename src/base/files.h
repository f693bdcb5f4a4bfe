#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvelin {

// Reads the whole file; a failure names the operation and the path ("open <path>: <reason>").
// A file that holds more than maxSize bytes fails with EFBIG ("read <path>: file too large") as
// soon as the read passes that size, so a huge sparse file is not read to its end.
Error readWholeFile(const std::string& path, std::string& content, size_t maxSize = SIZE_MAX);
// The same for a file already open, read from where its offset stands; path names it in errors.
Error readOpenFile(int fd, const std::string& path, std::string& content,
                   size_t maxSize = SIZE_MAX);

// Writes all of data to fd, going on after partial writes and interruptions; a failure names the
// path ("write <path>: <reason>").
Error writeWhole(int fd, std::string_view data, const std::string& path);

}  // namespace quorvelin
