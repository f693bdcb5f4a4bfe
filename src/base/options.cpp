/*
 * Holds the storage of the option values, with each switch off and the path empty at start.
 */
#include "base/options.h"

namespace quorvelin {

bool optForeground = false;
bool optDaemon = false;
bool optShowPid = false;
bool optShowCfg = false;
bool optPassphrase = false;
bool optHelp = false;
bool optVersion = false;
bool optMono = false;
bool optCheck = false;
bool optReload = false;
std::string configPath;

}  // namespace quorvelin
