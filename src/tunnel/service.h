#pragma once

#include <functional>
#include <vector>

#include "config/config.h"
#include "tunnel/listeners.h"
#include "tunnel/workers.h"

namespace quorvelin {

// Starts every tunnel of the configuration, tunnel i on worker i's loop and on `listeners[i]`
// where the process that started this one opened it, else on a socket of its own. Each worker
// then accepts on its own handle of the tunnel's socket. A tunnel that fails is reported, and
// once none is left the process ends with status 4. `ready` runs once, on any thread, when every
// tunnel listens or has failed and `startAnnounced` has been called.
void startTunnels(const Config& config, std::vector<ListenerSlot>& listeners, Workers& workers,
                  bool metrics, std::function<void()> ready);

// The start has said that it serves: readiness may follow.
void startAnnounced();

// Builds every tunnel's TLS settings as a start does, with its messages, and its abort when no
// tunnel could start (status 4).
void checkEveryTunnel(const Config& config);

}  // namespace quorvelin
