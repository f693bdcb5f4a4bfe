/*
 * Compares the complete usage and version texts, colour codes included, with expected copies. The
 * usage text is kept once as a template, and the list of default configuration files, the part
 * that depends on the command's directory, is put in by expectedUsage. The usage tests build that
 * list from a shared head and tail around their own first entry. Since whole strings are compared,
 * a change of wording, spacing or colour in the program needs the same change here.
 */
#include "display/usage.h"

#include <gtest/gtest.h>

#include "base/build.h"

namespace quorvelin {
namespace {

// The usage text with the configuration file lists left as "@FILES@".
const std::string kUsageTemplate =
    "\033[1mUsage:\033[0m\n\n"
    "\033[1m1. \033[0;34;1mquorvelin\033[0m \033[31m--config\033[0m\033[38;5;28m=\033[0m<\033[35m"
    "CONFIG_FILE\033[0m> [\033[31m--mono\033[0m] [\033[31m--foreground\033[0m] "
    "[\033[31m--show-pid\033[0m] [\033[31m--daemon\033[0m]\n\n"
    "   Run as daemon service.\n\n"
    "   \033[31m--config\033[0m\033[38;5;28m=\033[0m<\033[35mCONFIG_FILE\033[0m>\n"
    "@FILES@"
    "   \033[31m--foreground\033[0m\n"
    "     Running in the foreground, don't create fork process.\n\n"
    "   \033[31m--show-pid\033[0m\n"
    "     Display process ID.\n\n"
    "   \033[31m--mono\033[0m\n"
    "     Disable to colorize the output.\n\n"
    "   \033[31m--daemon\033[0m\n"
    "     Create fork process with configured user and group (internal used).\n\n"
    "\033[1m2. \033[0;34;1mquorvelin\033[0m \033[31m--showcfg\033[0m [\033[31m--config\033[0m"
    "\033[38;5;28m=\033[0m<\033[35mCONFIG_FILE\033[0m>] [\033[31m--passphrase\033[0m] "
    "[\033[31m--mono\033[0m]\n\n"
    "   Display current configuration.\n\n"
    "   \033[31m--showcfg\033[0m\n"
    "     Show current configuration.\n\n"
    "   \033[31m--config\033[0m\033[38;5;28m=\033[0m<\033[35mCONFIG_FILE\033[0m>\n"
    "@FILES@"
    "   \033[31m--passphrase\033[0m\n"
    "     Whether to display pass phrase when displaying configuration.\n\n"
    "   \033[31m--mono\033[0m\n"
    "     Disable to colorize the output.\n\n"
    "\033[1m3. \033[0;34;1mquorvelin\033[0m \033[31m--help\033[0m\n\n"
    "   Display usage.\n\n"
    "   \033[31m--help\033[0m\n"
    "     Display the usage.\n\n"
    "\033[1m4. \033[0;34;1mquorvelin\033[0m \033[31m--version\033[0m [\033[31m--mono\033[0m]\n\n"
    "   Display version information.\n\n"
    "   \033[31m--version\033[0m\n"
    "      Display version information.\n\n"
    "   \033[31m--mono\033[0m\n"
    "     Disable to colorize the output.\n\n"
    "\033[1m5. \033[0;34;1mquorvelin\033[0m \033[31m--check\033[0m [\033[31m--config\033[0m"
    "\033[38;5;28m=\033[0m<\033[35mCONFIG_FILE\033[0m>] [\033[31m--mono\033[0m]\n\n"
    "   Check the configuration as a start would, without serving.\n\n"
    "   \033[31m--check\033[0m\n"
    "     Check the configuration and every file it names, then exit.\n\n"
    "   \033[31m--config\033[0m\033[38;5;28m=\033[0m<\033[35mCONFIG_FILE\033[0m>\n"
    "@FILES@"
    "   \033[31m--mono\033[0m\n"
    "     Disable to colorize the output.\n\n"
    "\033[1m6. \033[0;34;1mquorvelin\033[0m \033[31m--reload\033[0m [\033[31m--config\033[0m"
    "\033[38;5;28m=\033[0m<\033[35mCONFIG_FILE\033[0m>] [\033[31m--mono\033[0m]\n\n"
    "   Hand the tunnels of the running daemon process to a new one.\n\n"
    "   \033[31m--reload\033[0m\n"
    "     Reload the running daemon process without dropping a connection.\n\n"
    "   \033[31m--config\033[0m\033[38;5;28m=\033[0m<\033[35mCONFIG_FILE\033[0m>\n"
    "@FILES@"
    "   \033[31m--mono\033[0m\n"
    "     Disable to colorize the output.\n\n";

// Puts the list in place of each marker; the template has four, one for every section that
// describes the value of --config.
std::string expectedUsage(const std::string& files) {
  std::string text = kUsageTemplate;
  // The search resumes at the start of the text just inserted, so the list must not contain the
  // marker itself, or the loop would never end.
  for (size_t at = text.find("@FILES@"); at != std::string::npos; at = text.find("@FILES@", at)) {
    // 7 is the length of the marker "@FILES@".
    text.replace(at, 7, files);
  }
  return text;
}

// Being a std::string, the head lets the tests append literals with +. Neighbouring literals are
// joined by the compiler before that.
const std::string kFilesHead =
    "     Specify a configuration file. By default, it uses the following files in order:\n";
// The empty line at the end belongs to the list, because the template goes straight on with the
// next option after the marker.
const std::string kFilesTail =
    "      - \033[38;5;27m~/quorvelin.json\033[0m\n"
    "      - \033[38;5;27m/etc/quorvelin/config.json\033[0m\n\n";

// Without an error the directory is joined with the file name into a full path, and an extra line
// explains where it comes from.
TEST(UsageText, WithLocatedDirectory) {
  const std::string files = kFilesHead +
                            "      - \033[38;5;27m/opt/quorvelin/bin/quorvelin.json\033[0m\n"
                            "        (directory where the command is located)\n" +
                            kFilesTail;
  EXPECT_EQ(usageText(Error(), "/opt/quorvelin/bin"), expectedUsage(files));
}

// When the directory could not be found, the error decides: the path argument must not show up,
// and a general description takes the place of the full path.
TEST(UsageText, WithoutLocatedDirectory) {
  const std::string files =
      kFilesHead +
      "      - \033[38;5;27mquorvelin.json\033[0m in the directory where the command is located\n" +
      kFilesTail;
  EXPECT_EQ(usageText(Error("readlink failed"), "/ignored"), expectedUsage(files));
}

// The directory must come out as data, not as a printf format: %s has no argument to consume, and
// %% has to stay two characters instead of shrinking to one.
TEST(UsageText, DirectoryWithPercentSignIsVerbatim) {
  const std::string files = kFilesHead +
                            "      - \033[38;5;27m/srv/100%s %d%%/quorvelin.json\033[0m\n"
                            "        (directory where the command is located)\n" +
                            kFilesTail;
  EXPECT_EQ(usageText(Error(), "/srv/100%s %d%%"), expectedUsage(files));
}

// The version text takes the build number from the global buildNumber. The fixture sets it before
// each of its tests and puts it back to 0 afterwards, so that tests run later in the same process
// don't see 6137.
class VersionText : public testing::Test {
 protected:
  void SetUp() override { buildNumber = 6137; }
  void TearDown() override { buildNumber = 0; }
};

// True asks for mono output, so no escape sequence may appear at all.
TEST_F(VersionText, Mono) {
  EXPECT_EQ(versionText(true), "\nQuorvelin (version 1.1, build 6137)\n");
}

// The same words as in mono, with the name, version and build number each wrapped in a colour that
// is reset right after it.
TEST_F(VersionText, Colour) {
  EXPECT_EQ(versionText(false),
            "\n\033[38;5;13;1mQuorvelin \033[0m(version \033[38;5;27m1.1\033[0m, build "
            "\033[38;5;33m6137\033[0m)\n");
}

}  // namespace
}  // namespace quorvelin
