#include "base/build.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvelin {
namespace {

class GetBuildTest : public testing::Test {
 protected:
  void SetUp() override { buildNumber = 0; }
  void TearDown() override { buildNumber = 0; }
};

TEST_F(GetBuildTest, HighestOfTheModuleKeywordsWins) {
  for (std::string_view keyword : {"$Rev: 6137 $", "$Rev: 5502 $", "$Rev: 5502 $", "$Rev: 5389 $",
                                   "$Rev: 5347 $", "$Rev: 5546 $"}) {
    GetBuild(keyword);
  }
  EXPECT_EQ(buildNumber, 6137);
}

TEST_F(GetBuildTest, HighestWinsWhateverTheOrder) {
  GetBuild("$Rev: 5347 $");
  GetBuild("$Rev: 6137 $");
  GetBuild("$Rev: 5546 $");
  EXPECT_EQ(buildNumber, 6137);
}

TEST_F(GetBuildTest, KeywordForms) {
  struct Case {
    std::string_view keyword;
    int64_t expected;
  };
  const Case cases[] = {
      {"$Rev: 42 $", 42},      {"$Rev:42$", 42},
      {"$Rev:   42    $", 42}, {"$Rev: 42 x", 42},  // the last character goes whatever it is
      {"$Rev: 42", 4},                              // so without a closing dollar sign a digit goes
      {"$Rev 42 $", 0},                             // no colon
      {"$Rev: abc $", 0},                           // not a number
      {"$Rev: 42abc $", 0},                         // not wholly a number
      {"$Rev: 4 2 $", 0},      {"$Rev: 1:2 $", 0},  // split at the first colon only
      {"$Rev: -5 $", 0},  // a negative revision never raises the build number
      {"$Rev: $", 0},          {"", 0},
  };
  for (const Case& c : cases) {
    buildNumber = 0;
    GetBuild(c.keyword);
    EXPECT_EQ(buildNumber, c.expected) << c.keyword;
  }
}

TEST_F(GetBuildTest, UnreadableKeywordKeepsTheBuildNumber) {
  GetBuild("$Rev: 6137 $");
  for (std::string_view keyword : {"$Rev: junk $", "no colon 9999", "$Rev: 100 $"}) {
    GetBuild(keyword);
    EXPECT_EQ(buildNumber, 6137) << keyword;
  }
}

}  // namespace
}  // namespace quorvelin
