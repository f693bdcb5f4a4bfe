/*
 * Prints the broken condition with its place, then aborts, so the call never returns.
 */
#include "base/invariant.h"

#include <cstdio>
#include <cstdlib>

namespace quorvelin {

void invariantBroken(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "invariant broken at %s:%d: %s\n", file, line, condition);
  std::abort();
}

}  // namespace quorvelin
