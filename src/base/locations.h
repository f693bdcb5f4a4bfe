#pragma once

#include <string>

#include "base/error.h"

namespace quorvelin {

// Argument 0 of the process, as invoked; empty when the process got no arguments at all.
extern std::string programName;

// The current user's home directory: HOME, else the user database, else what a shell's "cd" finds.
Error HomeDir(std::string& home);

// The absolute, clean path of this executable, found from argument 0 by the PATH rule.
Error executablePath(std::string& path);

// The name of the file this process runs, as the kernel knows it: what a daemon process is
// started from. Argument 0 and PATH could lead elsewhere, and root hands the daemon every key.
Error runningExecutableName(std::string& path);

// The absolute directory of the running executable, found from argument 0 by the PATH rule.
Error ExecDir(std::string& directory);

}  // namespace quorvelin
