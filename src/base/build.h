#pragma once

#include <cstdint>
#include <string_view>

namespace quorvelin {

// The highest revision folded in so far; the version banner shows it.
extern int64_t buildNumber;

// Folds a revision keyword ("$Rev: 123 $") into buildNumber.
void GetBuild(std::string_view keyword);

// Revision keyword of the shared helpers.
extern const std::string_view commonRevision;

}  // namespace quorvelin
