#pragma once

#include <string_view>

#include "base/error.h"

namespace quorvelin {

// Names the library's earliest queued failure ("<what>: <reason>", or what alone when the queue
// holds none) and empties the queue, so that the next operation on this thread starts clean.
Error sslFailure(std::string_view what);

}  // namespace quorvelin
