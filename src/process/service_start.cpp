#include "process/service_start.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "base/console.h"
#include "base/format.h"
#include "base/notify.h"
#include "base/options.h"
#include "base/paths.h"
#include "config/load_files.h"
#include "process/control.h"
#include "process/control_socket.h"
#include "tunnel/listeners.h"

namespace quorvelin {

namespace {

// The configuration file by its absolute name: the control socket's name must not depend on the
// folder a command runs in.
std::string absoluteConfigFile() {
  std::string absolute;
  if (absolutePath(configFile, absolute)) return configFile;
  return absolute;
}

// Starts a daemon process with these listening sockets and a control socket of its own; returns
// once it serves, with the control socket still under its pending name, or ends the process with
// the status of a daemon process that could not serve.
PendingControlSocket launchServing(const HandOff& handOff, const std::string& socketPath,
                                   std::vector<ListenerSlot> kept,
                                   std::vector<std::string> ticketKeys) {
  DaemonStart start;
  start.ticketKeys = std::move(ticketKeys);
  start.configFile = absoluteConfigFile();
  start.listeners = openListeners(globalConfig, std::move(kept));
  PendingControlSocket control;
  if (!CheckError(PendingControlSocket::open(socketPath, control), false, -1, optMono,
                  "Failed to open control socket %s; a reload will not find this service.",
                  {socketPath})) {
    start.control = control.takeSocket();
  }
  const int status = launchDaemon(handOff, start, daemonExecutable());
  if (status != 0) {
    control.discard();
    writeStdout("\n");
    exitProcess(status);
  }
  return control;
}

void publish(PendingControlSocket& control) {
  CheckError(control.publish(), false, -1, optMono,
             "Failed to open control socket %s; a reload will not find this service.",
             {control.path()});
}

// The channel to the process that started this daemon process, while it waits for a word.
std::atomic<int> starterChannel{-1};

void tellStarterExitStatus(int status) {
  const int channel = starterChannel.exchange(-1);
  if (channel >= 0) (void)sendExitStatus(channel, status);
}

// What the daemon process does once it serves, whichever thread sees it first.
struct Serving {
  OwnedFd starter;
  OwnedFd control;
  std::chrono::seconds drainLimit;
  StartCredentials credentials;

  void operator()() {
    // The service manager learns first: the starting process ends once it has the word, and a
    // main process that ends before the manager has read READY fails the start.
    notifyServiceManager(Sprintf("MAINPID=%d\nREADY=1", {static_cast<int64_t>(::getpid())}));
    reportExitStatus(nullptr);
    starterChannel.store(-1);
    if (starter) (void)sendServing(starter.get());
    starter.reset();
    if (control) serveControlSocket(std::move(control), drainLimit, std::move(credentials));
  }
};

// The pass phrases this process was given from the service manager's credentials, for a reload
// that runs without them.
StartCredentials credentialsOf(const Config& config) {
  StartCredentials credentials;
  for (const Tunnel& tunnel : config.Tunnels) {
    for (const List<CertKeyPair>* pairs : {&tunnel.Listen.Certs, &tunnel.Connect.Certs}) {
      for (const CertKeyPair& pair : *pairs) {
        if (!pair.PassphraseCredential.present) continue;
        credentials.emplace(credentialName(pair.PassphraseCredential.value), pair.Passphrase);
      }
    }
  }
  return credentials;
}

}  // namespace

Error credentialOfRunningDaemon(std::string_view name, std::optional<std::string>& text) {
  RunningDaemon running;
  if (Error err = RunningDaemon::connect(controlSocketPath(absoluteConfigFile()), running)) {
    return err;
  }
  return running.credential(name, text);
}

void startService(const HandOff& handOff) {
  PendingControlSocket control =
      launchServing(handOff, controlSocketPath(absoluteConfigFile()), {}, {});
  publish(control);
  writeStdout("\n");
  exitProcess(0);
}

void reloadService(const HandOff& handOff) {
  const std::string configName = absoluteConfigFile();
  const std::string socketPath = controlSocketPath(configName);
  RunningDaemon running;
  std::vector<ListenerSlot> kept;
  std::vector<std::string> ticketKeys;
  Error err = RunningDaemon::connect(socketPath, running);
  if (!err) err = running.listeners(kept, ticketKeys);
  CheckError(err, true, 4, optMono, "No daemon process to reload runs from %s.", {configName});
  PendingControlSocket control =
      launchServing(handOff, socketPath, std::move(kept), std::move(ticketKeys));
  publish(control);
  CheckError(running.drain(), false, -1, optMono,
             "Failed to tell the replaced daemon process to drain.");
  OutputError(false, 0, optMono, "Reload successfully.");
  writeStdout("\n");
  exitProcess(0);
}

ServiceStart handedOverStart(const Config& config) {
  ServiceStart start;
  start.daemon = true;
  auto serving = std::make_shared<Serving>();
  serving->drainLimit = std::chrono::seconds(config.DrainTimeout.valueOr(kDefaultDrainSeconds));
  serving->credentials = credentialsOf(config);
  std::string configName = "<configuration file>";
  if (std::getenv(kStartChannelVariable) != nullptr) {
    ::unsetenv(kStartChannelVariable);
    serving->starter = OwnedFd(kStartChannelFd);
    starterChannel.store(kStartChannelFd);
    reportExitStatus(&tellStarterExitStatus);
    DaemonStart handed;
    CheckError(receiveDaemonStart(serving->starter.get(), handed), true, 4, optMono,
               "Failed to start daemon process.");
    start.listeners = std::move(handed.listeners);
    start.ticketKeys = std::move(handed.ticketKeys);
    serving->control = std::move(handed.control);
    configName = handed.configFile;
  }
  start.reloadCommand = "quorvelin --reload --config " + configName;
  start.ready = [serving] { (*serving)(); };
  return start;
}

}  // namespace quorvelin
