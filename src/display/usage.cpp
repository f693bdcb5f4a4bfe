/*
 * Builds the usage text and the version banner as strings, with thin wrappers that write them to
 * standard output. Small helpers colour an option name and lay out an option entry, and the usage
 * text is put together from these pieces, one numbered section per run mode. Only the banner has a
 * plain form.
 */
#include "display/usage.h"

#include "base/build.h"
#include "base/console.h"
#include "base/format.h"
#include "base/options.h"

namespace quorvelin {

// The header's extern declaration gives this constant external linkage; a namespace-scope const
// would otherwise be local to its source file. The entry sequence passes it to GetBuild before the
// banner is shown.
const std::string_view usageRevision = "$Rev: 5389 $";

namespace {

constexpr std::string_view kVersion = "1.1";

// Ends with a reset, so the text after a piece is back in the terminal's default style and pieces
// can be joined freely.
std::string optionPiece(std::string_view name) {
  return "\033[31m" + std::string(name) + "\033[0m";
}

std::string configOption() {
  return optionPiece("--config") + "\033[38;5;28m=\033[0m" + "<\033[35m" + "CONFIG_FILE" +
         "\033[0m>";
}

// The order of the three places is plain text here and nothing in this function searches them, so
// a change to the search order must be repeated in this list.
std::string configDescription(const Error& execDirError, const std::string& execDir) {
  std::string text =
      "     Specify a configuration file. By default, it uses the following files in order:\n";
  // `execDir` is left unread when its lookup failed.
  if (execDirError) {
    text +=
        "      - \033[38;5;27mquorvelin.json\033[0m in the directory where the command is "
        "located\n";
  } else {
    // The directory is an argument, never part of the format: a percent sign in it stays as is.
    text += Sprintf(
        "      - \033[38;5;27m%s/quorvelin.json\033[0m\n        (directory where the command is "
        "located)\n",
        {execDir});
  }
  text += "      - \033[38;5;27m~/quorvelin.json\033[0m\n";
  text += "      - \033[38;5;27m/etc/quorvelin/config.json\033[0m\n\n";
  return text;
}

// One option entry: the piece on its own line, then its description.
std::string entry(const std::string& piece, std::string_view description) {
  // Only the piece passes through the format. The description is appended afterwards, so a percent
  // sign in it, such as one from the directory's name, is not taken for a conversion.
  return Sprintf("   %s\n", {piece}) + std::string(description);
}

}  // namespace

std::string_view programVersion() { return kVersion; }

// Each section is a synopsis, a sentence on the mode, then an entry per option. A new option
// therefore needs both a place in the synopsis, with its own %s and argument in the same position,
// and an entry below it.
std::string usageText(const Error& execDirError, const std::string& execDir) {
  // The leading 0 in the sequence clears the bold that each section heading opens without closing
  // it. Without that piece right after the number, the heading's style would run on.
  const std::string program = "\033[0;34;1mquorvelin\033[0m";
  const std::string config = configOption();
  // Built once because four sections repeat it: the service, display, check and reload modes.
  const std::string description = configDescription(execDirError, execDir);
  const std::string mono = optionPiece("--mono");
  const std::string foreground = optionPiece("--foreground");
  const std::string showPid = optionPiece("--show-pid");
  const std::string daemon = optionPiece("--daemon");
  const std::string showCfg = optionPiece("--showcfg");
  const std::string passphrase = optionPiece("--passphrase");
  const std::string help = optionPiece("--help");
  const std::string version = optionPiece("--version");
  const std::string check = optionPiece("--check");
  const std::string reload = optionPiece("--reload");
  const std::string monoDescription = "     Disable to colorize the output.\n\n";

  std::string text = "\033[1mUsage:\033[0m\n\n";
  text += Sprintf("\033[1m1. %s %s [%s] [%s] [%s] [%s]\n\n",
                  {program, config, mono, foreground, showPid, daemon});
  text += "   Run as daemon service.\n\n";
  text += entry(config, description);
  text += entry(foreground, "     Running in the foreground, don't create fork process.\n\n");
  text += entry(showPid, "     Display process ID.\n\n");
  text += entry(mono, monoDescription);
  text +=
      entry(daemon, "     Create fork process with configured user and group (internal used).\n\n");
  // From this section on, the piece straight after the program's name, without brackets, is the
  // option that selects the mode.
  text +=
      Sprintf("\033[1m2. %s %s [%s] [%s] [%s]\n\n", {program, showCfg, config, passphrase, mono});
  text += "   Display current configuration.\n\n";
  text += entry(showCfg, "     Show current configuration.\n\n");
  text += entry(config, description);
  text +=
      entry(passphrase, "     Whether to display pass phrase when displaying configuration.\n\n");
  text += entry(mono, monoDescription);
  text += Sprintf("\033[1m3. %s %s\n\n", {program, help});
  text += "   Display usage.\n\n";
  text += entry(help, "     Display the usage.\n\n");
  // --mono is listed here because the banner has a plain form, whereas the help section above
  // leaves it out as the usage text is always coloured.
  text += Sprintf("\033[1m4. %s %s [%s]\n\n", {program, version, mono});
  text += "   Display version information.\n\n";
  text += entry(version, "      Display version information.\n\n");
  text += entry(mono, monoDescription);
  text += Sprintf("\033[1m5. %s %s [%s] [%s]\n\n", {program, check, config, mono});
  text += "   Check the configuration as a start would, without serving.\n\n";
  text += entry(check, "     Check the configuration and every file it names, then exit.\n\n");
  text += entry(config, description);
  text += entry(mono, monoDescription);
  text += Sprintf("\033[1m6. %s %s [%s] [%s]\n\n", {program, reload, config, mono});
  text += "   Hand the tunnels of the running daemon process to a new one.\n\n";
  text +=
      entry(reload, "     Reload the running daemon process without dropping a connection.\n\n");
  text += entry(config, description);
  text += entry(mono, monoDescription);
  return text;
}

void showUsage(const Error& execDirError, const std::string& execDir) {
  writeStdout(usageText(execDirError, execDir));
}

std::string versionText(bool mono) {
  // Both formats below share these arguments, so each must take the version as %s first and the
  // build number as %d second.
  const FormatArgs args = {std::string(kVersion), buildNumber};
  if (mono) return Sprintf("\nQuorvelin (version %s, build %d)\n", args);
  return Sprintf(
      "\n\033[38;5;13;1mQuorvelin \033[0m(version \033[38;5;27m%s\033[0m, build "
      "\033[38;5;33m%d\033[0m)\n",
      args);
}

// Reads optMono at the time of the call, so the command line must have been parsed before.
void showVersion() { writeStdout(versionText(optMono)); }

}  // namespace quorvelin
