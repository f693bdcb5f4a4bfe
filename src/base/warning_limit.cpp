/*
 * Lets a bounded number of warnings through per minute and tallies the rest, under one mutex.
 */
#include "base/warning_limit.h"

#include "base/console.h"
#include "base/options.h"

namespace quorvelin {

bool WarningLimit::admit(std::chrono::steady_clock::time_point now) {
  const std::lock_guard lock(mutex_);
  if (!minuteStart_ || now - *minuteStart_ >= std::chrono::minutes(1)) {
    if (heldBack_ > 0) {
      OutputError(false, -1, optMono, "%d more %s were not written.", {heldBack_, what_});
    }
    minuteStart_ = now;
    shown_ = 0;
    heldBack_ = 0;
  }
  // Of 13 calls within one minute, ten pass and three are held back.
  if (shown_ < kShownPerMinute) {
    ++shown_;
    return true;
  }
  ++heldBack_;
  return false;
}

}  // namespace quorvelin
