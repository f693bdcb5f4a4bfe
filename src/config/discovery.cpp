/*
 * Chooses the configuration file, loads it into globalConfig and records its path in configFile. A
 * path in configPath is the sole candidate; otherwise the home directory, the executable's
 * directory and the system file are tried in that order, and the first one read wins.
 */
#include "config/discovery.h"

#include <string>

#include "base/console.h"
#include "base/locations.h"
#include "base/options.h"
#include "base/paths.h"
#include "config/config.h"

namespace quorvelin {

namespace {

constexpr std::string_view kDefaultFileName = "quorvelin.json";
constexpr std::string_view kSystemConfigFile = "/etc/quorvelin/config.json";

void readNamedConfig() {
  // The path is kept as it was given, while the reading and its error message use the absolute
  // form.
  configFile = configPath;
  std::string absolute;
  CheckError(absolutePath(configPath, absolute), true, 1, optMono,
             "Cannot get the absolute path to configuration file: %s.", {configPath});
  CheckError(globalConfig.ReadConfigFile(absolute), true, 3, optMono,
             "Failed to read configuration file: %s.", {absolute});
}

// True when the candidate was read; a missing candidate (or a missing file it includes) lets
// the search go on, any other failure ends it.
bool tryCandidate(const std::string& candidate) {
  const Error err = globalConfig.ReadConfigFile(candidate);
  if (err.notExist()) return false;
  CheckError(err, true, 3, optMono, "Failed to read configuration file: %s.", {candidate});
  // Set only after the read has succeeded, so a missing candidate never shows up as the file in
  // use.
  configFile = candidate;
  return true;
}

void searchDefaultPlaces() {
  std::string home;
  // A home directory that cannot be determined is not fatal: the candidate is skipped and the
  // search moves on.
  if (!CheckError(HomeDir(home), false, -1, optMono, "Failed to fetch home path.") &&
      tryCandidate(joinPath(home, kDefaultFileName))) {
    return;
  }
  std::string execDir;
  if (!CheckError(ExecDir(execDir), false, -1, optMono, "Failed to fetch executable path.") &&
      tryCandidate(joinPath(execDir, kDefaultFileName))) {
    return;
  }
  if (tryCandidate(std::string(kSystemConfigFile))) return;
  OutputError(true, 2, optMono, "Cannot find configuration file.");
}

}  // namespace

void readConfig() {
  if (!configPath.empty()) {
    readNamedConfig();
  } else {
    searchDefaultPlaces();
  }
}

}  // namespace quorvelin
