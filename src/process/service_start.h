#pragma once

// The three ways a daemon process comes to serve: started by the starting process, started by a
// reload in place of a running one, and, inside the daemon process, taking what either handed
// it.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "process/daemon.h"
#include "process/handoff.h"

namespace quorvelin {

// The default mode, after the preparation: opens every tunnel's listening socket with this
// process's privileges, starts the daemon process and ends once it serves (status 0), or with
// the status the daemon process ended with when it could not.
[[noreturn]] void startService(const HandOff& handOff);

// The reload: takes the listening sockets of the daemon process running from this configuration
// file, starts a new daemon process with them as a start would, and once it serves tells the old
// one to drain. A new daemon process that cannot serve leaves the old one as it was, and the
// reload ends with its status.
[[noreturn]] void reloadService(const HandOff& handOff);

// For a reload, which systemd runs without the service's credentials: the text of the
// credential of that name that the running daemon process was started with, left empty when it
// had none.
Error credentialOfRunningDaemon(std::string_view name, std::optional<std::string>& text);

// In the daemon process: what the process that started it handed over, if any did.
ServiceStart handedOverStart(const Config& config);

}  // namespace quorvelin
