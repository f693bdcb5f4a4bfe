#pragma once

#include <atomic>
#include <cstdint>

#include "config/config.h"

namespace quorvelin {

// Tunnels whose listener has not failed; the task that takes it from 1 to 0 reports that none
// is active.
extern std::atomic<int32_t> activeTunnels;

// Runs every tunnel of the configuration until a stop signal; ends the process.
[[noreturn]] void runDaemon(const Config& config);

}  // namespace quorvelin
