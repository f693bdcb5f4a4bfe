#include "process/option_parser.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/console.h"
#include "base/format.h"
#include "base/options.h"

namespace quorvelin {

namespace {

// A switch points at its bool, the text option at its string.
struct OptionSpec {
  std::string_view name;
  // Exactly one of flag and text is set in each entry: parseOptions tests flag and otherwise
  // writes through text without a check.
  bool* flag;
  std::string* text;
  std::string_view help;
};

// In registration order; the listing sorts by name.
const std::array<OptionSpec, 11> kOptions = {{
    {"foreground", &optForeground, nullptr,
     "Running in the foreground, don't create fork process."},
    {"daemon", &optDaemon, nullptr,
     "Create fork process with configured user and group (internal used)."},
    {"show-pid", &optShowPid, nullptr, "Show process ID."},
    {"showcfg", &optShowCfg, nullptr, "Show current configuration."},
    {"passphrase", &optPassphrase, nullptr,
     "Whether to display pass phrase when displaying configuration."},
    {"help", &optHelp, nullptr, "Display the usage."},
    {"version", &optVersion, nullptr, "Display version information."},
    {"mono", &optMono, nullptr, "Disable to colorize the output."},
    {"config", nullptr, &configPath, "Specify a configuration file."},
    {"check", &optCheck, nullptr, "Check the configuration and every file it names, then exit."},
    {"reload", &optReload, nullptr,
     "Reload the running daemon process without dropping a connection."},
}};

const OptionSpec* findOption(std::string_view name) {
  for (const OptionSpec& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

std::string optionListing(std::string_view programName) {
  // Sorts pointers, because the table itself is const and keeps its order.
  std::array<const OptionSpec*, kOptions.size()> sorted;
  std::transform(kOptions.begin(), kOptions.end(), sorted.begin(),
                 [](const OptionSpec& option) { return &option; });
  std::sort(sorted.begin(), sorted.end(),
            [](const OptionSpec* a, const OptionSpec* b) { return a->name < b->name; });
  std::string listing = Sprintf("Usage of %s:\n", {std::string(programName)});
  for (const OptionSpec* option : sorted) {
    listing += "  -";
    listing += option->name;
    if (option->text) listing += " string";
    listing += "\n    \t";
    listing += option->help;
    listing += '\n';
  }
  return listing;
}

ParseOutcome refuse(std::string_view programName, std::string_view format, const FormatArgs& args) {
  return {true, 2, Sprintf(format, args) + "\n" + optionListing(programName)};
}

// Takes these spellings only, in exactly this case: "tRUE" gives nullopt, which parseOptions turns
// into a refusal.
std::optional<bool> parseSwitchValue(std::string_view value) {
  static constexpr std::array<std::string_view, 6> on = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> off = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::find(on.begin(), on.end(), value) != on.end()) return true;
  if (std::find(off.begin(), off.end(), value) != off.end()) return false;
  return std::nullopt;
}

}  // namespace

ParseOutcome parseOptions(std::string_view programName, const std::vector<std::string>& args) {
  size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    // A lone "-" ends the options like a plain word. The size check also guarantees that arg[1]
    // exists below.
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;
    ++next;
    // One dash or two mean the same: "-mono" and "--mono" both give "mono". The name cannot be
    // empty here, since "--" has already left the loop, so front() is valid.
    std::string_view name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    // Refuses "---mono", which leaves "-mono", and "--=x", which leaves a value without a name.
    if (name.front() == '-' || name.front() == '=') {
      return refuse(programName, "bad flag syntax: %s", {arg});
    }
    std::optional<std::string_view> value;
    // Splits at the first equals sign only: "--config=a=b" gives the name "config" and the value
    // "a=b". "--config=" gives an empty value, which still counts as given.
    if (const size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const OptionSpec* option = findOption(name);
    if (!option) {
      // "h" is not in the table: it asks for the listing with status 0, whereas "help" only sets
      // its switch.
      if (name == "h") return {true, 0, optionListing(programName)};
      return refuse(programName, "flag provided but not defined: -%s", {std::string(name)});
    }
    if (option->flag) {
      // A switch never takes the next argument: alone it means on.
      const std::optional<bool> on = value ? parseSwitchValue(*value) : std::optional<bool>(true);
      if (!on) {
        return refuse(programName, "invalid boolean value %q for -%s: %v",
                      {std::string(*value), std::string(name), std::string("parse error")});
      }
      *option->flag = *on;
      continue;
    }
    if (!value) {
      if (next == args.size()) {
        return refuse(programName, "flag needs an argument: -%s", {std::string(name)});
      }
      // The next argument is taken whatever it looks like: "--config --mono" sets the path to
      // "--mono" and leaves the switch alone.
      value = args[next++];
    }
    *option->text = *value;
  }
  return {};
}

void parseCommandLine(std::string_view programName, const std::vector<std::string>& args) {
  const ParseOutcome outcome = parseOptions(programName, args);
  if (!outcome.exit) return;
  writeAll(2, outcome.diagnostics);
  exitProcess(outcome.status);
}

bool runModesConflict() {
  const int modes =
      optForeground + optDaemon + optShowCfg + optHelp + optVersion + optCheck + optReload;
  return modes > 1;
}

void checkRunModes() {
  if (!runModesConflict()) return;
  OutputError(true, 1, optMono,
              "Option --foreground, --daemon, --showcfg, --help, and --version are mutually "
              "exclusive.");
}

}  // namespace quorvelin
