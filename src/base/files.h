#pragma once

#include <string>

#include "base/error.h"

namespace quorvelin {

// Reads the whole file; a failure names the operation and the path ("open <path>: <reason>").
Error readWholeFile(const std::string& path, std::string& content);

}  // namespace quorvelin
