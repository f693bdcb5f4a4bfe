// The entry sequence: options, run-mode check, banner, then one run mode.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/build.h"
#include "base/console.h"
#include "base/freed_memory.h"
#include "base/locations.h"
#include "base/notify.h"
#include "base/options.h"
#include "base/temp_files.h"
#include "config/config.h"
#include "config/discovery.h"
#include "config/load_files.h"
#include "config/password.h"
#include "display/show_config.h"
#include "display/usage.h"
#include "process/daemon.h"
#include "process/handoff.h"
#include "process/option_parser.h"
#include "process/procattr.h"
#include "process/service_start.h"
#include "tls/custom_settings.h"

namespace quorvelin {
namespace {

constexpr std::string_view mainRevision = "$Rev: 6137 $";

void foldRevisions() {
  for (std::string_view keyword :
       {configRevision, commonRevision, usageRevision, procattrRevision, passwordRevision}) {
    GetBuild(keyword);
  }
}

[[noreturn]] void finish() {
  writeStdout("\n");
  exitProcess(0);
}

[[noreturn]] void runFromHandOff() {
  if (configPath.empty()) OutputError(true, 1, optMono, "The %s option is required.", {"--config"});
  CheckError(DeleteTempFiles(configPath), false, -1, optMono,
             "Failed to delete temporary configuration file %s.", {configPath});
  runDaemon(globalConfig, handedOverStart(globalConfig));
}

void guardKeys() {
  CheckError(keepMemoryPrivate(), true, 4, optMono,
             "Failed to protect the memory that holds keys.");
}

// Keys that match no setting are ignored, but never silently: a misspelt "certs" would leave a
// listener meant for TLS serving plain TCP.
void warnIgnoredKeys() {
  for (const Config::IgnoredKey& key : globalConfig.IgnoredKeys) {
    OutputError(false, -1, optMono, "Unknown key %s is ignored%s.", {key.path, key.place});
  }
}

// A reload runs without the credentials systemd gave the start: the running daemon process has
// the pass phrases it was started with.
bool credentialFromRunningDaemon(std::string_view name, std::string& text) {
  std::optional<std::string> found;
  if (credentialOfRunningDaemon(name, found) || !found) return false;
  text = std::move(*found);
  return true;
}

// The default mode, --foreground, --check and --reload: the preparation runs in each, so that a
// wrong user or group, an unreadable key or a wrong pass phrase is reported the same way
// whichever mode is asked for.
[[noreturn]] void runTunnels() {
  guardKeys();
  warnIgnoredKeys();
  loadFiles(optReload ? CredentialFallback(credentialFromRunningDaemon) : CredentialFallback());
  HandOff handOff = prepareHandOff(globalConfig);
  if (optCheck) {
    checkTunnels(globalConfig);
    if (!globalConfig.IgnoredKeys.empty()) {
      OutputError(true, 3, optMono, "Configuration check failed: the file has unknown keys.");
    }
    OutputError(false, 0, optMono, "Configuration check passed.");
    finish();
  }
  if (optForeground) {
    // Only a daemon process reads the text; this process serves from the record.
    forgetSecret(handOff.text);
    ServiceStart start;
    start.ready = [] { notifyServiceManager("READY=1"); };
    runDaemon(globalConfig, std::move(start));
  }
  if (optReload) reloadService(handOff);
  startService(handOff);
}

int run(int argc, char** argv) {
  fillCipherSuiteNames();
  GetBuild(mainRevision);
  if (argc < 1 || argv[0] == nullptr) {
    // Nothing can be located without argument 0: the option listing has no name to show, and
    // neither the executable nor its directory can be found.
    writeAll(2, "quorvelin: started without a program name\n");
    return 2;
  }
  programName = argv[0];
  parseCommandLine(programName, std::vector<std::string>(argv + 1, argv + argc));
  checkRunModes();
  foldRevisions();

  if (!optDaemon) showVersion();
  writeStdout("\n");
  if (optVersion) finish();
  if (optHelp) {
    std::string execDir;
    const Error execDirError = ExecDir(execDir);
    showUsage(execDirError, execDir);
    finish();
  }
  // The daemon's configuration holds every key.
  if (optDaemon) guardKeys();
  readConfig();
  if (optShowCfg) {
    showConfig();
    finish();
  }
  if (optDaemon) runFromHandOff();
  runTunnels();
}

}  // namespace
}  // namespace quorvelin

int main(int argc, char** argv) { return quorvelin::run(argc, argv); }
