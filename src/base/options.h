#pragma once

#include <string>

namespace quorvelin {

// The command-line option values: set once by the option parser at start-up, only read afterwards.
extern bool optForeground;
extern bool optDaemon;
extern bool optShowPid;
extern bool optShowCfg;
extern bool optPassphrase;
extern bool optHelp;
extern bool optVersion;
extern bool optMono;
extern bool optCheck;
extern bool optReload;
extern std::string configPath;

}  // namespace quorvelin
