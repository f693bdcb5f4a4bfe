#include "base/warning_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/options.h"
#include "support/captured_stderr.h"

namespace quorvelin {
namespace {

using std::chrono::seconds;

// Ten a minute pass; the rest are counted, and the count comes before the first warning of the
// next minute, however long after.
TEST(WarningLimit, PassesTenAMinuteAndCountsTheRestBeforeTheNext) {
  optMono = true;
  WarningLimit limit("failed dials of tunnel <a>");
  const auto start = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  CapturedStderr captured;
  int passed = 0;
  for (int i = 0; i < 25; ++i) passed += limit.admit(start + seconds(i));
  EXPECT_EQ(passed, 10);
  EXPECT_TRUE(limit.admit(start + seconds(600)));
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(limit.admit(start + seconds(601)));
  EXPECT_FALSE(limit.admit(start + seconds(602)));
  EXPECT_TRUE(limit.admit(start + seconds(660)));
  EXPECT_EQ(captured.text(),
            "WARNING: 15 more failed dials of tunnel <a> were not written.\n"
            "WARNING: 1 more failed dials of tunnel <a> were not written.\n");
}

}  // namespace
}  // namespace quorvelin
