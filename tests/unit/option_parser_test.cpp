/*
 * Runs the command-line parser over tables of argument lists and checks the option globals, the
 * outcome and the diagnostics text. The options are process-wide variables, so the fixture clears
 * them around each test, and the larger table loops clear them again before a row. Accepted lines
 * are compared through a one-line rendering of the globals, refused ones through a first line
 * followed by the whole usage listing. Calls that end the process run inside death tests, whose
 * child process leaves the globals of the test itself alone.
 */
#include "process/option_parser.h"

#include <gtest/gtest.h>

#include "base/console.h"
#include "base/options.h"

namespace quorvelin {
namespace {

// Compared by exact equality, so a new option or a reworded help text has to be repeated here, in
// name order ("show-pid" sorts before "showcfg" because '-' comes before letters). The first line
// carries the program name the tables pass to parseOptions.
const std::string kListing =
    "Usage of quorvelin:\n"
    "  -check\n"
    "    \tCheck the configuration and every file it names, then exit.\n"
    "  -config string\n"
    "    \tSpecify a configuration file.\n"
    "  -daemon\n"
    "    \tCreate fork process with configured user and group (internal used).\n"
    "  -foreground\n"
    "    \tRunning in the foreground, don't create fork process.\n"
    "  -help\n"
    "    \tDisplay the usage.\n"
    "  -mono\n"
    "    \tDisable to colorize the output.\n"
    "  -passphrase\n"
    "    \tWhether to display pass phrase when displaying configuration.\n"
    "  -reload\n"
    "    \tReload the running daemon process without dropping a connection.\n"
    "  -show-pid\n"
    "    \tShow process ID.\n"
    "  -showcfg\n"
    "    \tShow current configuration.\n"
    "  -version\n"
    "    \tDisplay version information.\n";

// An option missing from this list would keep its value from one table row or test to the next and
// make results depend on their order.
void resetOptions() {
  optForeground = optDaemon = optShowPid = optShowCfg = false;
  optPassphrase = optHelp = optVersion = optMono = optCheck = optReload = false;
  configPath.clear();
}

// The option values in one line, so a failing case shows every value at once.
std::string optionValues() {
  // The order of this table, not that of the arguments, fixes the expected strings:
  // "-config=a.json --mono" is rendered as "mono config=a.json".
  const std::pair<const char*, bool> switches[] = {
      {"foreground", optForeground}, {"daemon", optDaemon},
      {"show-pid", optShowPid},      {"showcfg", optShowCfg},
      {"passphrase", optPassphrase}, {"help", optHelp},
      {"version", optVersion},       {"mono", optMono},
  };
  std::string values;
  for (const auto& [name, on] : switches) {
    if (on) values += std::string(values.empty() ? "" : " ") + name;
  }
  // An empty path is rendered like an absent one, which is why the rows with "--config=" expect no
  // config part.
  if (!configPath.empty()) values += (values.empty() ? "config=" : " config=") + configPath;
  return values;
}

// The brackets keep argument borders visible: an empty argument prints as [], and one with spaces
// stays recognisable as one argument.
std::string describe(const std::vector<std::string>& args) {
  std::string text = "args:";
  for (const std::string& arg : args) text += " [" + arg + "]";
  return text;
}

class OptionParserTest : public testing::Test {
 protected:
  void SetUp() override { resetOptions(); }
  void TearDown() override { resetOptions(); }
};

TEST_F(OptionParserTest, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string values;
  };
  // Rows that start with "--mono" and then pass a false value show that the later value overwrites
  // the earlier one; "--mono=false" alone would look the same as an ignored option. The path
  // option takes whatever argument follows it, so "--config --mono" gives the path "--mono" and
  // leaves the mono switch off.
  const Case cases[] = {
      {{}, ""},
      {{"-mono"}, "mono"},
      {{"--mono"}, "mono"},
      {{"--foreground", "-daemon", "--show-pid", "-showcfg", "--passphrase", "-help", "--version",
        "-mono"},
       "foreground daemon show-pid showcfg passphrase help version mono"},
      {{"--mono=1"}, "mono"},
      {{"--mono=t"}, "mono"},
      {{"--mono=T"}, "mono"},
      {{"--mono=true"}, "mono"},
      {{"--mono=TRUE"}, "mono"},
      {{"--mono=True"}, "mono"},
      {{"--mono", "--mono=0"}, ""},
      {{"--mono", "--mono=f"}, ""},
      {{"--mono", "--mono=F"}, ""},
      {{"--mono", "--mono=false"}, ""},
      {{"--mono", "--mono=FALSE"}, ""},
      {{"--mono", "-mono=False"}, ""},
      {{"--mono=false", "--mono"}, "mono"},
      {{"--daemon=false", "--foreground"}, "foreground"},
      // A switch never takes the next argument, which then stops the parsing.
      {{"--mono", "false", "--help"}, "mono"},
      {{"--config", "a.json"}, "config=a.json"},
      {{"-config=a.json", "--mono"}, "mono config=a.json"},
      {{"--config=a=b"}, "config=a=b"},
      {{"--config", "--mono"}, "config=--mono"},
      {{"--config", "-"}, "config=-"},
      {{"--config", ""}, ""},
      {{"--config=", "--mono"}, "mono"},
      {{"--config", "a", "--config", "b"}, "config=b"},
      {{"--config=a", "--config="}, ""},
      {{"-help"}, "help"},
      {{"--help=1"}, "help"},
      // Parsing stops at the first argument that is not an option; the rest is ignored.
      {{"stray", "--help"}, ""},
      {{"--mono", "stray", "--config"}, "mono"},
      {{"-", "--mono"}, ""},
      {{"", "--mono"}, ""},
      {{"--", "--mono"}, ""},
      {{"--mono", "--", "--help", "-x"}, "mono"},
  };
  for (const Case& c : cases) {
    // SetUp runs once for the whole test, not once for a row, so the loop has to clear the
    // previous row's options itself.
    resetOptions();
    const ParseOutcome outcome = parseOptions("quorvelin", c.args);
    EXPECT_FALSE(outcome.exit) << describe(c.args);
    EXPECT_EQ(outcome.diagnostics, "") << describe(c.args);
    EXPECT_EQ(optionValues(), c.values) << describe(c.args);
  }
}

TEST_F(OptionParserTest, RefusedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  };
  // The message names the option with a single dash however it was typed, so "--x=1" is reported
  // as -x. The first bad argument ends the parsing: in "--mono --bad -h" the -h is not reached and
  // the status stays that of an error. A refused value is quoted with escapes, so a double quote
  // and a tab appear as \" and \t.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"--Mono"}, "flag provided but not defined: -Mono"},
      {{"--show_pid"}, "flag provided but not defined: -show_pid"},
      {{"--mono", "--bad", "-h"}, "flag provided but not defined: -bad"},
      {{"---mono"}, "bad flag syntax: ---mono"},
      {{"-=mono"}, "bad flag syntax: -=mono"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-="}, "bad flag syntax: -="},
      {{"--mono=yes"}, "invalid boolean value \"yes\" for -mono: parse error"},
      {{"--mono="}, "invalid boolean value \"\" for -mono: parse error"},
      {{"-help=tRUE"}, "invalid boolean value \"tRUE\" for -help: parse error"},
      {{"--daemon=\"\t"}, "invalid boolean value \"\\\"\\t\" for -daemon: parse error"},
      {{"--config"}, "flag needs an argument: -config"},
      {{"--mono", "-config"}, "flag needs an argument: -config"},
  };
  for (const Case& c : cases) {
    resetOptions();
    const ParseOutcome outcome = parseOptions("quorvelin", c.args);
    EXPECT_TRUE(outcome.exit) << describe(c.args);
    EXPECT_EQ(outcome.status, 2) << describe(c.args);
    // Equality over the whole text also proves that the reason is given once and that nothing
    // follows the listing.
    EXPECT_EQ(outcome.diagnostics, c.firstLine + "\n" + kListing) << describe(c.args);
  }
}

TEST_F(OptionParserTest, OptionNamedHGivesTheListingAlone) {
  // "-h" is not in the listing and ends the parsing with status 0, whereas "-help" merely sets its
  // switch and lets the parsing go on. The options need no reset between these rows, since only
  // the outcome is compared.
  const std::vector<std::string> argLists[] = {{"-h"}, {"--h"}, {"-h=1"}, {"--mono", "-h"}};
  for (const auto& args : argLists) {
    const ParseOutcome outcome = parseOptions("quorvelin", args);
    EXPECT_TRUE(outcome.exit) << describe(args);
    EXPECT_EQ(outcome.status, 0) << describe(args);
    EXPECT_EQ(outcome.diagnostics, kListing) << describe(args);
  }
}

TEST_F(OptionParserTest, ListingNamesTheProgramAsInvoked) {
  // The "%s" in the program name would be mangled if the name were ever used as a format string
  // instead of as plain text.
  const ParseOutcome outcome = parseOptions("./bin/100%s", {"-h"});
  EXPECT_EQ(outcome.diagnostics.substr(0, outcome.diagnostics.find('\n')), "Usage of ./bin/100%s:");
}

TEST_F(OptionParserTest, ParseCommandLineWritesAndExits) {
  // The statement runs in a child process, and the pattern is matched against that child's
  // standard error. Without a closing "$" it pins only the start of the listing.
  EXPECT_EXIT(parseCommandLine("prog", {"--nope"}), testing::ExitedWithCode(2),
              "^flag provided but not defined: -nope\nUsage of prog:\n  -check\n");
  EXPECT_EXIT(parseCommandLine("prog", {"-h"}), testing::ExitedWithCode(0), "^Usage of prog:\n");
}

TEST_F(OptionParserTest, ParseCommandLineReturnsOnAcceptedLine) {
  // This call runs in the test process itself, so a wrong exit would end the whole test run, and
  // the options it sets can be read afterwards.
  parseCommandLine("prog", {"--mono", "--config", "x.json"});
  EXPECT_EQ(optionValues(), "mono config=x.json");
}

TEST_F(OptionParserTest, RunModeExclusivity) {
  struct Case {
    std::vector<std::string> args;
    bool conflict;
  };
  // The expected values separate run modes from modifiers: --show-pid, --passphrase, --mono and
  // --config may go with a mode, while two different modes conflict. What counts is the final
  // value and not the number of mentions, so "--help --help" is one mode and "--daemon=false" is
  // none.
  const Case cases[] = {
      {{}, false},
      {{"--foreground"}, false},
      {{"--foreground", "--show-pid", "--passphrase", "--mono", "--config", "x"}, false},
      {{"--daemon=false", "--foreground"}, false},
      {{"--help", "--help"}, false},
      {{"--help", "--version"}, true},
      {{"--foreground", "--daemon"}, true},
      {{"--showcfg", "--version"}, true},
      {{"--daemon", "--showcfg"}, true},
      {{"--foreground", "--daemon", "--showcfg", "--help", "--version"}, true},
      {{"--check"}, false},
      {{"--reload", "--mono"}, false},
      {{"--check", "--reload"}, true},
      {{"--reload", "--foreground"}, true},
  };
  for (const Case& c : cases) {
    resetOptions();
    // A refused line could leave its options half set, and the conflict answer would then say
    // nothing, so the test stops here.
    ASSERT_FALSE(parseOptions("quorvelin", c.args).exit) << describe(c.args);
    EXPECT_EQ(runModesConflict(), c.conflict) << describe(c.args);
  }
}

TEST_F(OptionParserTest, CheckRunModesAbortsWithStatusOne) {
  // Set directly, without the parser, and before EXPECT_EXIT, so that the child process sees the
  // values. The pattern expects ABORTED at the very start of the output, so with optMono on no
  // colour sequence may come before it.
  optHelp = optVersion = optMono = true;
  EXPECT_EXIT(checkRunModes(), testing::ExitedWithCode(1),
              "^ABORTED: Option --foreground, --daemon, --showcfg, --help, and --version are "
              "mutually exclusive\\.\n$");
}

TEST_F(OptionParserTest, CheckRunModesReturnsWithOneMode) {
  // Only optForeground is a run mode here; the other three must not count towards a conflict. The
  // pattern "^$" further demands that nothing is printed.
  optForeground = optShowPid = optPassphrase = optMono = true;
  // Status 7 can only come from the line after checkRunModes.
  EXPECT_EXIT(
      {
        checkRunModes();
        exitProcess(7);
      },
      testing::ExitedWithCode(7), "^$");
}

}  // namespace
}  // namespace quorvelin
