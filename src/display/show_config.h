#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace quorvelin {

// The --showcfg run mode: reads configFile again into the file view and prints it, pass phrases
// masked unless --passphrase is given. Ends the process with status 3 when the file cannot be
// read, preprocessed or decoded, or when its pass phrases may not be shown to this user.
void showConfig();

struct DisplayFlags {
  bool mono = false;
  bool passphrase = false;
  uid_t realUid = 0;
};

// What the display prints for one configuration file, or the abort that refuses it.
struct ConfigDisplay {
  std::string output;        // the header and the rendering
  std::string_view refusal;  // the abort message's format; empty when the display goes on
  Error err;                 // the error reported under the refusal; none for the pass phrase rule
};

// The display of `fileText`, the content of `fileName`: preprocessed, decoded into the file
// view, normalised, masked or checked against the pass phrase rule, then rendered.
ConfigDisplay displayConfig(std::string_view fileText, const std::string& fileName,
                            const DisplayFlags& flags);

// Gives the four certificate and CA lists of every tunnel side an empty list where the file left
// them out, so that they show as [] rather than null.
void fillAbsentLists(ShownConfig& view);

// True when some certificate entry holds a pass phrase that is not blank (white space only).
bool hasPassphrase(const ShownConfig& view);

// Replaces every pass phrase that is not blank by one "*" per byte.
void maskPassphrases(ShownConfig& view);

// The record as JSON indented by four spaces, with "&", "<" and ">" escaped as the display's
// formatter expects them.
std::string configJsonText(const ShownConfig& view);

// The "Configuration file: <name>" line, plain or coloured.
std::string configHeader(const std::string& fileName, bool mono);

}  // namespace quorvelin
