#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvelin {

// Reads the whole file; a failure names the operation and the path ("open <path>: <reason>").
Error readWholeFile(const std::string& path, std::string& content);

// Writes all of data to fd, going on after partial writes and interruptions; a failure names the
// path ("write <path>: <reason>").
Error writeWhole(int fd, std::string_view data, const std::string& path);

}  // namespace quorvelin
