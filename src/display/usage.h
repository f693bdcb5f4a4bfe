#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvelin {

// Revision keyword of the usage module.
extern const std::string_view usageRevision;

// The usage text, always coloured. execDirError and execDir are the result of looking up the
// directory of the executable; on failure the text names that directory without a path.
std::string usageText(const Error& execDirError, const std::string& execDir);
// Writes usageText to standard output.
void showUsage(const Error& execDirError, const std::string& execDir);

// The program's version, as the banner shows it ("1.1").
std::string_view programVersion();

// The version banner with buildNumber, plain or coloured.
std::string versionText(bool mono);
// Writes versionText(optMono) to standard output.
void showVersion();

}  // namespace quorvelin
