#pragma once

// The control socket of a running daemon process: a Unix socket in a folder that root (or the
// user who started the service) alone can enter, named after the configuration file, so that
// services of different configuration files reload independently. The process that starts a
// daemon process makes the socket and hands it over; the name points to the new one only once
// it serves, so that a failed reload leaves the running one reachable.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/owned_fd.h"
#include "tunnel/listeners.h"

namespace quorvelin {

// Where the control socket of the service of this configuration file lives.
std::string controlSocketPath(const std::string& configFile);

// A control socket for a daemon process about to start, listening under a name of its own
// until publish() gives it the service's name.
class PendingControlSocket {
 public:
  // Makes the folder where needed; a failure leaves the service without reloads, not without
  // its tunnels.
  static Error open(const std::string& path, PendingControlSocket& pending);
  PendingControlSocket() = default;
  PendingControlSocket(PendingControlSocket&&) = default;
  PendingControlSocket& operator=(PendingControlSocket&&) = default;
  ~PendingControlSocket();

  OwnedFd takeSocket() { return std::move(socket_); }
  // The service's name for it.
  const std::string& path() const { return path_; }
  // Gives the socket the service's name, in place of the old daemon process's.
  Error publish();
  // Removes the pending name, for a daemon process that did not come to serve.
  void discard();

 private:
  std::string path_;
  std::string pendingPath_;
  OwnedFd socket_;
};

// The pass phrases that the service manager's credentials held at the start, by credential name.
using StartCredentials = std::map<std::string, std::string, std::less<>>;

// In the daemon process: answers the control socket on a thread of its own. A reload asks for
// the listening sockets, then tells the process to drain: it stops accepting and ends once its
// relays have ended, or after drainLimit. It may first ask for a credential of the start, which
// systemd gives the service's main process but not the process that runs its reload.
void serveControlSocket(OwnedFd socket, std::chrono::seconds drainLimit,
                        StartCredentials credentials);

// The reload's side.
class RunningDaemon {
 public:
  static Error connect(const std::string& path, RunningDaemon& daemon);
  // Copies of the listening sockets, each with its listen address, and the session ticket keys.
  Error listeners(std::vector<ListenerSlot>& slots, std::vector<std::string>& ticketKeys);
  // The text of the credential of that name the daemon process was started with; left empty
  // when it had none.
  Error credential(std::string_view name, std::optional<std::string>& text);
  // Tells it to stop accepting and to end once its connections have ended.
  Error drain();

 private:
  OwnedFd socket_;
};

}  // namespace quorvelin
