#include "base/format.h"

#include <gtest/gtest.h>

namespace quorvelin {
namespace {

TEST(Sprintf, Verbs) {
  struct Case {
    std::string format;
    FormatArgs args;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", {}, "plain"},
      {"%s:%d", {std::string("host"), int64_t{443}}, "host:443"},
      {"%v and %v", {std::string("text"), int64_t{-7}}, "text and -7"},
      {"%+v", {std::string("{User: Group:}")}, "{User: Group:}"},
      {"%q", {std::string("a\"b\\c\n\x01")}, "\"a\\\"b\\\\c\\n\\x01\""},
      {"%q", {std::string("caf\xc3\xa9 \xff")}, "\"caf\xc3\xa9 \\xff\""},
      {"%c[0m", {int64_t{27}}, "\033[0m"},
      {"100%%", {}, "100%"},
      {"%s", {}, "%!s(MISSING)"},
      {"%d", {std::string("x")}, "%!d(string=x)"},
      {"trailing %", {}, "trailing %!(NOVERB)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sprintf(c.format, c.args), c.expected) << c.format;
  }
}

TEST(Sprintf, ArgumentTextIsNeverReadAsFormat) {
  EXPECT_EQ(Sprintf("[%s]", {std::string("50%s %d")}), "[50%s %d]");
}

}  // namespace
}  // namespace quorvelin
