#pragma once

// What the code relies on and no input can change: a broken one is a fault of this program. The
// sanitized and fuzzing builds check them and abort with the condition's text, where the fault
// shows near its cause; the release build checks none, at no cost.

namespace quorvelin {

[[noreturn]] void invariantBroken(const char* condition, const char* file, int line);

}  // namespace quorvelin

#if QUORVELIN_CHECK_INVARIANTS
#define QV_INVARIANT(condition) \
  ((condition) ? void() : ::quorvelin::invariantBroken(#condition, __FILE__, __LINE__))
#else
#define QV_INVARIANT(condition) ((void)sizeof(condition))
#endif
