#pragma once

// A fault that every connection meets (a backend down, descriptors exhausted) must not write a
// warning per connection: thousands a second would flood the journal and bury everything else.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quorvelin {

// The first warnings of one kind in each minute are written as they come; the rest are counted,
// and the count is written in a line of its own before the next warning of the kind once the
// minute is over.
class WarningLimit {
 public:
  static constexpr int kShownPerMinute = 10;

  // `what` names the warnings in the count's line: "failed dials of tunnel <label>".
  explicit WarningLimit(std::string what) : what_(std::move(what)) {}

  // Whether a warning may be written now; writes the count of those held back first.
  bool admit(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  const std::string what_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> minuteStart_;
  int shown_ = 0;
  int64_t heldBack_ = 0;
};

}  // namespace quorvelin
