#include "base/console.h"

#include <gtest/gtest.h>

namespace quorvelin {
namespace {

constexpr char kWarnPrefix[] = "\033[38;5;166;1mWARNING: \033[0;38;5;208m";

TEST(ConsoleMessages, KindsAndRecolouringByteForByte) {
  struct Case {
    bool exit;
    int code;
    bool mono;
    std::string format;
    FormatArgs args;
    std::string expected;
  };
  const Case cases[] = {
      {false, 0, true, "Start successfully.", {}, "SUCCESS: Start successfully.\n"},
      {false, -1, true, "Failed: %s.", {std::string("x")}, "WARNING: Failed: x.\n"},
      {true, 4, true, "No tunnels were activated.", {}, "ABORTED: No tunnels were activated.\n"},
      {true,
       0,
       true,
       "exit flag with code 0 is a success",
       {},
       "SUCCESS: exit flag with code 0 is a success\n"},
      {false,
       0,
       false,
       "Start successfully.",
       {},
       "\033[38;5;22;1mSUCCESS: \033[0;38;5;28mStart successfully.\033[0m\n"},
      {false,
       -1,
       false,
       "The server certificate file is required: %d:%s - %d.",
       {int64_t{0}, std::string("<a:1 -> b:2>"), int64_t{1}},
       std::string(kWarnPrefix) +
           "The server certificate file is required: \033[38;5;36m0\033[38;5;208m:"
           "\033[38;5;32m<a:1 -> b:2>\033[38;5;208m - \033[38;5;36m1\033[38;5;208m.\033[0m\n"},
      {false,
       -1,
       false,
       "%v and %q",
       {std::string("v"), std::string("q")},
       std::string(kWarnPrefix) + "\033[38;5;2mv\033[38;5;208m and \"q\"\033[0m\n"},
      {true,
       2,
       false,
       "Tunnel %s listen settings is invalid.",
       {std::string("<t>")},
       "\033[38;5;124;1mABORTED: \033[0;38;5;9mTunnel \033[38;5;32m<t>\033[38;5;9m listen settings "
       "is "
       "invalid.\033[0m\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(renderMessage(c.exit, c.code, c.mono, c.format, c.args), c.expected) << c.format;
  }
}

TEST(ConsoleMessages, ErrorSentenceIsPlainTextInBothForms) {
  const Error err("50%d done %s");
  EXPECT_EQ(renderMessage(false, -1, true, "Failed to start tunnel: %s.", {std::string("<t>")},
                          errorSentence(err, true)),
            "WARNING: Failed to start tunnel: <t>.\n         Error: 50%d done %s.\n");
  EXPECT_EQ(renderMessage(false, -1, false, "Failed.", {}, errorSentence(err, false)),
            std::string(kWarnPrefix) +
                "Failed.\033[0m\n         \033[38;5;1;1mError: \033[0m\033[38;5;196m50%d done "
                "%s\033[38;5;196m.\033[0m\n");
}

TEST(ConsoleMessages, CheckErrorWithoutAnErrorPrintsNothing) {
  testing::internal::CaptureStderr();
  EXPECT_FALSE(CheckError(Error(), true, 3, true, "never shown"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(CheckError(Error("gone"), false, -1, true, "Shown %s.", {std::string("here")}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING: Shown here.\n         Error: gone.\n");
}

TEST(ConsoleMessagesDeathTest, AbortWritesThenEndsWithTheCode) {
  EXPECT_EXIT(
      OutputError(true, 3, true, "Failed to read configuration file: %s.", {std::string("/x")}),
      testing::ExitedWithCode(3), "ABORTED: Failed to read configuration file: /x.\n");
}

}  // namespace
}  // namespace quorvelin
