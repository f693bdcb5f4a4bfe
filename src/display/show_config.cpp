/*
 * Produces the terminal display of a configuration file. The text is preprocessed, decoded into a
 * view, normalised, masked, written back as JSON and rendered, and the first step that fails
 * yields a refusal in place of output. That work ends the process nowhere and prints nothing; the
 * entry function alone reads the file, aborts on a refusal and writes the result. Masking has to
 * come before the JSON is written, since the rendering shows whatever the view holds.
 */
#include "display/show_config.h"

#include <unistd.h>

#include "base/console.h"
#include "base/files.h"
#include "base/format.h"
#include "base/options.h"
#include "base/unicode_trim.h"
#include "config/config_json.h"
#include "config/preprocess.h"
#include "display/json_format.h"

namespace quorvelin {
namespace {

constexpr int kWidth = 120;
constexpr int kRefusedStatus = 3;

// A blank pass phrase counts as none: it is neither masked nor a reason to demand root.
bool isBlank(const std::string& passphrase) { return trimUnicodeSpace(passphrase).empty(); }

// Calls visit on every certificate entry of both sides of every tunnel.
template <typename View, typename Visit>
void forEachCertEntry(View& view, Visit&& visit) {
  for (auto& tunnel : view.Tunnels) {
    for (auto& entry : tunnel.Listen.Certs) visit(entry);
    for (auto& entry : tunnel.Connect.Certs) visit(entry);
  }
}

}  // namespace

// Sets only the presence flags, so entries that were decoded stay.
void fillAbsentLists(ShownConfig& view) {
  for (ShownTunnel& tunnel : view.Tunnels) {
    tunnel.Listen.Certs.present = true;
    tunnel.Listen.CACerts.present = true;
    tunnel.Connect.Certs.present = true;
    tunnel.Connect.CACerts.present = true;
  }
}

bool hasPassphrase(const ShownConfig& view) {
  bool found = false;
  forEachCertEntry(view,
                   [&](const ShownCertKeyPair& entry) { found |= !isBlank(entry.Passphrase); });
  return found;
}

// The mask follows bytes, not characters: "é1" in UTF-8 takes three bytes and shows as "***".
void maskPassphrases(ShownConfig& view) {
  forEachCertEntry(view, [](ShownCertKeyPair& entry) {
    if (!isBlank(entry.Passphrase)) entry.Passphrase.assign(entry.Passphrase.size(), '*');
  });
}

std::string configJsonText(const ShownConfig& view) {
  // Invalid UTF-8 is replaced rather than refused, so the writer cannot fail. Escaping after
  // indenting gives the same text as escaping first, since indenting only adds white space.
  return writeJson(toJson(view), 4);
}

std::string configHeader(const std::string& fileName, bool mono) {
  if (mono) return Sprintf("Configuration file: %s\n", {fileName});
  return Sprintf("\033[1;1mConfiguration file: \033[0m\033[38;5;19m%s\033[0m\n", {fileName});
}

// `refusal` is a view, which is sound here because each one is a string literal that outlives the
// call.
ConfigDisplay displayConfig(std::string_view fileText, const std::string& fileName,
                            const DisplayFlags& flags) {
  std::string plain;
  if (Error err = PreprocessJson(fileText, fileName, plain)) {
    return {"", "Failed to preprocess configuration file: %s.", err};
  }
  ShownConfig view;
  if (Error err = decodeJson(plain, view)) {
    return {"", "Failed to parse configuration file: %s.", err};
  }
  fillAbsentLists(view);
  // Without the flag the user does not matter, as everything is masked. With it, a user other than
  // root is refused only if there is a pass phrase to show; a file without one is displayed
  // normally.
  if (!flags.passphrase) {
    maskPassphrases(view);
  } else if (flags.realUid != 0 && hasPassphrase(view)) {
    return {"", "Displaying pass phrases requires running as root.", {}};
  }
  const std::string text = configJsonText(view);
  std::string output = configHeader(fileName, flags.mono);
  output += flags.mono ? PlainJSON(text, kWidth) : ColorJSON(text, kWidth);
  return {output, "", {}};
}

void showConfig() {
  const FormatArgs file = {configFile};
  std::string text;
  CheckError(readWholeFile(configFile, text), true, kRefusedStatus, optMono,
             "Failed to read configuration file: %s.", file);
  // The real user id is passed, so a set-user-ID bit on the executable does not make the caller
  // count as root.
  const ConfigDisplay display =
      displayConfig(text, configFile, {optMono, optPassphrase, ::getuid()});
  // A refusal with an error has a %s for the file name. The pass phrase rule brings neither error
  // nor argument, so it needs the separate test of `refusal` below.
  if (display.err) CheckError(display.err, true, kRefusedStatus, optMono, display.refusal, file);
  if (!display.refusal.empty()) OutputError(true, kRefusedStatus, optMono, display.refusal);
  writeStdout(display.output);
}

}  // namespace quorvelin
