#include "tunnel/service.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/console.h"
#include "base/freed_memory.h"
#include "base/options.h"
#include "base/warning_limit.h"
#include "metrics/counters.h"
#include "net/accept.h"
#include "net/as_tuple.h"
#include "proxy/networks.h"
#include "tunnel/connection_gate.h"
#include "tunnel/drain.h"
#include "tunnel/handshake_ceiling.h"
#include "tunnel/plan.h"
#include "tunnel/proxy_accept.h"
#include "tunnel/stages.h"

namespace quorvelin {

namespace {

using asio::ip::tcp;

// Tunnels whose listener has not failed; the task that takes it from 1 to 0 reports that none
// is active.
std::atomic<int32_t> activeTunnels{0};

constexpr std::chrono::milliseconds kFirstAcceptPause(5);
constexpr std::chrono::milliseconds kLongestAcceptPause(1000);
// Refused clients get a warning line at most this often.
constexpr std::chrono::seconds kRefusalWarningInterval(60);

void reportTunnelFailure(const Error& err, const Tunnel& tunnel) {
  CheckError(err, false, -1, optMono, "Failed to start tunnel: %s.", {tunnel.Name()});
  if (activeTunnels.fetch_sub(1) == 1) OutputError(true, 4, optMono, "No tunnels were activated.");
}

// Accepts for one worker, taking turns with the other workers of the tunnel, and serves what it
// accepts on that worker.
asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, std::shared_ptr<const TunnelShare> shared,
                                 std::string address, std::shared_ptr<AcceptTurns> turns,
                                 size_t seat) {
  ListenerRegistry& registry = ListenerRegistry::instance();
  if (!registry.addHandle(address, acceptor)) co_return;  // the service stopped accepting meanwhile
  ConnectionGate* const gate = shared->gate.get();
  // The kernel wakes one of the workers waiting in their event loops, whether or not its loop
  // has an accept pending. At a tunnel's limit the loops wait without accepting: one woken in
  // place of a loop that accepts would leave the client queued, so a tunnel with a limit wakes
  // every waiting worker. A loop pausing after a failed accept takes its turn at most until its
  // pause ends; it accepts first thing then. Where the kernel has no exclusive wake-ups, every
  // waiting worker wakes too, which costs CPU, not connections.
  const bool wakesOne = !gate && !wakeOneWorker(acceptor);
  // Workers idle when connections arrive one after another would otherwise see the first in line
  // take every one of them: each worker woken goes to the back of the line.
  const bool takesTurns = wakesOne && turns->seats() > 1;
  turns->join(seat, acceptor);
  // This worker's own counts of the tunnel.
  TunnelCounters* const counters =
      shared->metrics ? MetricsRegistry::instance().add(shared->index, shared->name) : nullptr;
  asio::steady_timer pause(acceptor.get_executor());
  auto nextPause = kFirstAcceptPause;
  size_t takenThisTurn = 0;
  bool calledOthers = false;
  for (;;) {
    // At the tunnel's limit this waits, and clients wait in the kernel's queue.
    if (gate) co_await gate->takeSlot();
    Accepted next = co_await acceptNext(acceptor);
    if (gate && (next.error || !acceptor.is_open())) gate->returnSlot();
    if (!acceptor.is_open()) {
      // Closed by a reload: the new daemon process accepts from here on.
      turns->leave(seat);
      registry.removeHandle(acceptor);
      co_return;
    }
    if (next.error) {
      if (shared->clientWarnings->admit()) {
        CheckError(Error("accept tcp " + address + ": " + errorReason(next.error)), false, -1,
                   optMono, "Failed to build connect from client: %s.", {shared->name});
      }
      // Running out of descriptors must not spin a core: wait, longer while errors repeat.
      pause.expires_after(nextPause);
      co_await pause.async_wait(kAsTuple);
      nextPause = std::min(nextPause * 2, kLongestAcceptPause);
      continue;
    }
    nextPause = kFirstAcceptPause;
    std::shared_ptr<void> slot = gate ? gate->occupy(shared->gate) : nullptr;
    asio::co_spawn(acceptor.get_executor(),
                   serveConnection(std::move(next.socket), shared, std::move(slot), counters),
                   asio::detached);
    if (next.waited) {
      takenThisTurn = 0;
      calledOthers = false;
      if (takesTurns) wakeOneWorker(acceptor);
    }
    if (++takenThisTurn == AcceptTurns::kAcceptsPerTurn) {
      if (!std::exchange(calledOthers, true)) turns->callOthers(seat);
      // The connections just taken start before this worker takes more.
      co_await asio::post(acceptor.get_executor(), asio::use_awaitable);
      takenThisTurn = 0;
    }
  }
}

// Ready once every tunnel listens or has failed (a last failure has ended the process).
std::atomic<size_t> unsettledTunnels{0};
std::function<void()> onReady;

void tunnelSettled() {
  if (unsettledTunnels.fetch_sub(1) == 1 && onReady) onReady();
}

// A handle of the listening socket on another worker's loop; false when no descriptor is left.
bool shareListener(tcp::acceptor& listener, tcp::acceptor& handle) {
  const int fd = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  std::error_code ec;
  handle.assign(listener.local_endpoint(ec).protocol(), fd, ec);
  if (ec) ::close(fd);
  return !ec;
}

// Every worker accepts for itself on its own handle of the tunnel's listening socket, so that a
// connection's socket, memory and handlers stay on the worker that serves it: handing each
// accepted socket to the next worker in turn cost about a sixth of the TLS handshake rate. A new
// connection wakes one idle worker, which takes it (every idle worker, for a tunnel with a
// connection limit); a burst is shared out in turns.
asio::awaitable<void> initTunnel(Tunnel tunnel, std::optional<ListenerSlot> opened,
                                 Workers& workers, size_t ownWorker, bool metrics) {
  auto share = std::make_shared<TunnelShare>();
  share->index = ownWorker;
  share->name = tunnel.Name();
  share->logConnections = tunnel.LogConnections.valueOr(false);
  share->metrics = metrics;
  share->tunnel = std::move(tunnel);
  // Both checked when the configuration was read: neither is negative.
  share->dialLimit = std::chrono::seconds(share->tunnel.Connect.Timeout);
  share->idleLimit = std::chrono::seconds(share->tunnel.IdleTimeout.valueOr(0));
  if (const int32_t limit = share->tunnel.MaxConnections.valueOr(0); limit > 0) {
    share->gate = std::make_shared<ConnectionGate>(share->name, limit);
  }
  // Validated when the configuration was read.
  for (const std::string& source : share->tunnel.Listen.ProxyProtocolFrom.value) {
    proxy::Network network;
    if (!proxy::parseNetwork(source, network)) share->proxySources.push_back(network);
  }
  share->refusals = std::make_unique<RefusalWarnings>(share->name, kRefusalWarningInterval);
  share->clientWarnings =
      std::make_unique<WarningLimit>("failed client connections of tunnel " + share->name);
  share->dialWarnings = std::make_unique<WarningLimit>("failed dials of tunnel " + share->name);
  const std::string address = listenKey(share->tunnel);
  const Error tlsError = prepareTls(*share);
  // The contexts hold the keys now.
  forgetKeys(share->tunnel);
  wipeStackBelow();
  if (tlsError) {
    reportTunnelFailure(tlsError, share->tunnel);
    tunnelSettled();
    co_return;
  }
  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  const Error listenError =
      opened ? adoptListener(std::move(*opened), acceptor) : co_await listenTcp(address, acceptor);
  if (listenError) {
    reportTunnelFailure(listenError, share->tunnel);
    tunnelSettled();
    co_return;
  }
  const std::shared_ptr<const TunnelShare> shared = std::move(share);
  std::vector<tcp::acceptor> handles;
  std::vector<asio::any_io_executor> executors{acceptor.get_executor()};
  for (size_t i = 1; i < workers.size(); ++i) {
    tcp::acceptor handle(workers.at(ownWorker + i));
    // Without a descriptor for a handle the workers that have one accept for all.
    if (!shareListener(acceptor, handle)) break;
    executors.push_back(handle.get_executor());
    handles.push_back(std::move(handle));
  }
  auto turns = std::make_shared<AcceptTurns>(std::move(executors));
  for (size_t i = 0; i < handles.size(); ++i) {
    const asio::any_io_executor worker = handles[i].get_executor();
    asio::co_spawn(worker, acceptLoop(std::move(handles[i]), shared, address, turns, i + 1),
                   asio::detached);
  }
  tunnelSettled();
  co_await acceptLoop(std::move(acceptor), shared, address, std::move(turns), 0);
}

}  // namespace

void startTunnels(const Config& config, std::vector<ListenerSlot>& listeners, Workers& workers,
                  bool metrics, std::function<void()> ready) {
  activeTunnels = static_cast<int32_t>(config.Tunnels.size());
  // One more for the start's own word, so that readiness never comes before it.
  unsettledTunnels = config.Tunnels.size() + 1;
  onReady = std::move(ready);
  for (size_t i = 0; i < config.Tunnels.size(); ++i) {
    std::optional<ListenerSlot> opened;
    if (i < listeners.size()) opened = std::move(listeners[i]);
    Tunnel tunnel = config.Tunnels[i];
    if (!tunnel.LogConnections.present) tunnel.LogConnections = config.LogConnections;
    asio::co_spawn(workers.at(i),
                   initTunnel(std::move(tunnel), std::move(opened), workers, i, metrics),
                   asio::detached);
  }
}

void startAnnounced() { tunnelSettled(); }

void checkEveryTunnel(const Config& config) {
  activeTunnels = static_cast<int32_t>(config.Tunnels.size());
  for (const Tunnel& tunnel : config.Tunnels) {
    TunnelShare share;
    share.name = tunnel.Name();
    share.tunnel = tunnel;
    if (Error err = prepareTls(share)) reportTunnelFailure(err, tunnel);
  }
}

}  // namespace quorvelin
