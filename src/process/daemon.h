#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "tunnel/listeners.h"

namespace quorvelin {

// How the tunnels of a process start.
struct ServiceStart {
  // A daemon process, which answers SIGHUP with advice and ignores SIGUSR1 and SIGUSR2.
  bool daemon = false;
  // The listening sockets opened by the process that started this one, in tunnel order; without
  // them each tunnel opens its own.
  std::vector<ListenerSlot> listeners;
  // Called once, on any thread, when every tunnel listens or has failed and at least one listens
  // (or none is configured).
  std::function<void()> ready;
  // The command that reloads this service, for the advice on SIGHUP.
  std::string reloadCommand;
  // The session ticket keys of the daemon process this one replaces, as key file lines.
  std::vector<std::string> ticketKeys;
};

// Runs every tunnel of the configuration until a stop signal; ends the process. The
// configuration's key texts and pass phrases are wiped once the tunnels have their contexts.
[[noreturn]] void runDaemon(Config& config, ServiceStart start = {});

// Everything a start does before its tunnels listen: the TLS settings of every tunnel are built,
// with the start's messages, and its aborts (status 2 for an invalid setting, 4 when no tunnel
// could start).
void checkTunnels(const Config& config);

}  // namespace quorvelin
