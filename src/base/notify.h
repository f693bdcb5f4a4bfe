#pragma once

#include <string_view>

namespace quorvelin {

// Tells the service manager of a change of state ("READY=1", "MAINPID=..."), where one listens
// (NOTIFY_SOCKET names its socket, as systemd sets it for a service of Type=notify); nothing
// elsewhere. Failures are silent: the service serves whether or not anyone listens.
void notifyServiceManager(std::string_view state);

// Whether a service manager listens for such changes.
bool serviceManagerListens();

}  // namespace quorvelin
