#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "tunnel/listeners.h"

namespace quorvelin {

// What the daemon process gets: its ids and the whole configuration as text.
struct HandOff {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string text;
};

// Names the user the process runs as when the configuration names none, resolves the ids and
// writes the configuration as text. Ends the process with status 4 on failure.
HandOff prepareHandOff(Config& config);

// The executable a daemon process runs: the one this process runs. Ends the process with status
// 4 when it cannot be named.
std::string daemonExecutable();

// Writes the hand-off file and starts the daemon process from it with the executable, handing it
// its listening sockets. Ends the process with status 4 on failure (removing the file once it
// exists). Returns once the daemon process serves, with 0, or with the status it ended with when
// it could not start serving: its own messages have said why.
int launchDaemon(const HandOff& handOff, const DaemonStart& start, const std::string& executable);

// The configuration as JSON that the configuration reader takes back unchanged: every field
// present, one space of indentation per level, &, < and > escaped, no final newline.
Error handOffText(const Config& config, std::string& text);

// The daemon process's command line: the executable, the daemon switch and the hand-off file,
// then the display switches that are on.
std::vector<std::string> daemonArguments(const std::string& executable,
                                         const std::string& handOffPath);

}  // namespace quorvelin
