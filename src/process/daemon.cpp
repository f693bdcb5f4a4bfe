#include "process/daemon.h"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "base/console.h"
#include "base/freed_memory.h"
#include "base/options.h"
#include "tls/ticket_keys.h"
#include "tls/worker_libraries.h"
#include "tunnel/connection_log.h"
#include "tunnel/drain.h"
#include "tunnel/metrics_listener.h"
#include "tunnel/plan.h"
#include "tunnel/service.h"
#include "tunnel/workers.h"

namespace quorvelin {

namespace {

// A key file's keys, fixed; else those of the daemon process this one replaces, which go on
// rotating; else none yet, made at the first handshake. A key file that is no key file ends the
// process with status 2.
void setUpTicketKeys(const Config& config, const std::vector<std::string>& handed) {
  std::vector<TicketKey> keys;
  if (config.TicketKeys.present) {
    CheckError(parseTicketKeyFile(config.TicketKeys.value, keys), true, 2, optMono,
               "Failed to read ticket key file: %s.", {config.TicketKeyFile.value});
    useTicketKeys(std::move(keys), true);
    return;
  }
  for (const std::string& line : handed) {
    TicketKey key;
    if (!TicketKey::fromText(line, key)) keys.push_back(key);
  }
  if (!keys.empty()) useTicketKeys(std::move(keys), false);
}

void showPid() {
  const int64_t pid = ::getpid();
  if (optMono) {
    writeStdout(Sprintf("\nQuorvelin PID: %d\n", {pid}));
  } else {
    writeStdout(Sprintf("\n\033[38;5;27;1mQuorvelin PID: \033[0m\033[38;5;13m%d\033[0m\n", {pid}));
  }
}

// The stop signals, and for a daemon process SIGHUP too, which it answers with a warning.
sigset_t awaitedSignals(bool daemon) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  if (daemon) sigaddset(&set, SIGHUP);
  return set;
}

// The stop signals as they come. SIGHUP ends nothing: the daemon cannot read the root-only files
// a reload reads, so it says once how to reload.
class StopSignals {
 public:
  StopSignals(const sigset_t& signals, std::string reloadCommand)
      : signals_(signals), reloadCommand_(std::move(reloadCommand)) {}

  // Waits for the next stop signal and returns it.
  int next() {
    for (;;) {
      int received = 0;
      if (::sigwait(&signals_, &received) != 0) continue;
      if (!hungUp(received)) return received;
    }
  }

  // Whether a stop signal comes within the pause.
  bool within(std::chrono::milliseconds pause) {
    const auto deadline = std::chrono::steady_clock::now() + pause;
    for (auto now = std::chrono::steady_clock::now(); now < deadline;
         now = std::chrono::steady_clock::now()) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
      const timespec wait{static_cast<time_t>(left.count() / 1'000'000'000),
                          static_cast<long>(left.count() % 1'000'000'000)};
      const int received = ::sigtimedwait(&signals_, nullptr, &wait);
      if (received > 0 && !hungUp(received)) return true;
    }
    return false;
  }

 private:
  bool hungUp(int received) {
    if (received != SIGHUP) return false;
    if (!std::exchange(hangUpWarned_, true)) {
      OutputError(false, -1, optMono, "SIGHUP does not reload the configuration; run %s as root.",
                  {reloadCommand_});
    }
    return true;
  }

  const sigset_t signals_;
  const std::string reloadCommand_;
  bool hangUpWarned_ = false;
};

// SIGTERM with stop-drain: the tunnels stop accepting, the health check answers 503, and the
// open connections may finish within the limit; another stop signal ends the wait at once.
// Returns how the connections still open are cut.
Ending drainOnStop(std::chrono::seconds limit, StopSignals& stop) {
  ListenerRegistry::instance().stopAccepting(true);
  const DrainEnd end = waitForConnectionsToEnd(
      limit, [&stop](std::chrono::milliseconds pause) { return stop.within(pause); });
  return end == DrainEnd::limit ? Ending::drainLimit : Ending::stopped;
}

bool usesTls(const Config& config) {
  return std::any_of(config.Tunnels.begin(), config.Tunnels.end(), [](const Tunnel& tunnel) {
    return !tunnel.Listen.Certs.empty() || tunnel.Connect.ConnectTLS;
  });
}

// Thousands of connections must not fail at the usual soft limit of 1024 descriptors. Returns
// the limit now in force.
size_t raiseOpenFilesLimit() {
  struct rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::numeric_limits<size_t>::max();
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t soft = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = soft;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(limit.rlim_cur);
}

}  // namespace

void runDaemon(Config& config, ServiceStart start) {
  if (optShowPid) showPid();
  setUpTicketKeys(config, start.ticketKeys);
  // Blocked before any worker thread exists, so every thread inherits the mask and the signals
  // stay pending until the main thread takes them.
  const sigset_t signals = awaitedSignals(start.daemon);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  if (start.daemon) {
    // Sent out of habit, they must not end the service.
    ::signal(SIGUSR1, SIG_IGN);
    ::signal(SIGUSR2, SIG_IGN);
  }
  const size_t descriptorLimit = raiseOpenFilesLimit();
  descriptorsInForce = descriptorLimit;

  // Every tunnel has forgotten its keys by then.
  auto tunnelsReady = [ready = std::move(start.ready)] {
    stopWipingFreedMemory();
    if (ready) ready();
  };
  static Workers workers(workerCount(usableCpuCount(), descriptorLimit, config.Tunnels.size()));
  // Only TLS needs them; a plain relay's start pays nothing for them.
  if (usesTls(config)) makeWorkerLibraries(workers.size());
  CheckError(workers.start(), true, 4, optMono, "Failed to start worker threads.");
  const bool metrics = servesMetrics(config);
  if (metrics) {
    const size_t slot = config.Tunnels.size();
    serveMetrics(slot < start.listeners.size() ? std::move(start.listeners[slot])
                                               : openMetricsListener(config),
                 config.Metrics.value, workers.size());
  }
  startTunnels(config, start.listeners, workers, metrics, std::move(tunnelsReady));
  forgetKeys(config);
  wipeStackBelow();
  OutputError(false, 0, optMono, "Start successfully.");
  startAnnounced();

  StopSignals stop(signals, start.reloadCommand);
  Ending cut = Ending::stopped;
  if (stop.next() == SIGTERM && config.StopDrain.value > 0) {
    cut = drainOnStop(std::chrono::seconds(config.StopDrain.value), stop);
  }
  logOpenConnections(cut);
  writeStdout("\n");
  exitProcess(0);
}

void checkTunnels(const Config& config) {
  setUpTicketKeys(config, {});
  checkEveryTunnel(config);
}

}  // namespace quorvelin
