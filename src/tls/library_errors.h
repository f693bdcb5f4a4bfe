#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvelin {

// Names the library's earliest queued failure ("<what>: <reason>", or what alone when the queue
// holds none) and empties the queue, so that the next operation on this thread starts clean.
Error sslFailure(std::string_view what);

// "tls: <what>: <reason>" for the library's earliest queued failure, or "tls: <what>" when it
// queued none; empties the queue too.
Error tlsLibraryError(std::string_view what);

// The library's reason text for a queued failure's code, or its number when it has none.
std::string libraryReason(unsigned long code);

}  // namespace quorvelin
