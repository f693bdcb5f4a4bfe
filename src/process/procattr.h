#pragma once

#include <string_view>

namespace quorvelin {

// Revision keyword of the daemon process attributes module.
extern const std::string_view procattrRevision;

}  // namespace quorvelin
