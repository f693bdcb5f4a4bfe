#include "tunnel/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "base/console.h"
#include "base/freed_memory.h"
#include "base/options.h"
#include "base/warning_limit.h"
#include "metrics/counters.h"
#include "net/accept.h"
#include "net/address.h"
#include "net/as_tuple.h"
#include "net/tcp_connection.h"
#include "proxy/header.h"
#include "proxy/networks.h"
#include "relay/relay.h"
#include "tls/client_settings.h"
#include "tls/connection.h"
#include "tls/hello_wait.h"
#include "tls/library_errors.h"
#include "tls/session_facts.h"
#include "tls/ticket_keys.h"
#include "tls/worker_libraries.h"
#include "tunnel/connection_gate.h"
#include "tunnel/connection_log.h"
#include "tunnel/dial.h"
#include "tunnel/drain.h"
#include "tunnel/handshake_ceiling.h"
#include "tunnel/listeners.h"
#include "tunnel/metrics_listener.h"
#include "tunnel/plan.h"
#include "tunnel/proxy_accept.h"
#include "tunnel/resolver.h"
#include "tunnel/workers.h"

namespace quorvelin {

std::atomic<int32_t> activeTunnels{0};

namespace {

using asio::ip::tcp;
constexpr std::chrono::milliseconds kFirstAcceptPause(5);
constexpr std::chrono::milliseconds kLongestAcceptPause(1000);
// A proxy sends its header at once; a client that has not within this time is not one.
constexpr std::chrono::seconds kProxyHeaderLimit(5);
// Refused clients get a warning line at most this often.
constexpr std::chrono::seconds kRefusalWarningInterval(60);

// The accepted socket as a connection: plain, or TLS whose handshake waits for the relay.
Error acceptedConnection(tcp::socket socket, const TunnelShare& share,
                         std::unique_ptr<Connection>& connection) {
  if (share.serverContexts.empty()) {
    connection = std::make_unique<TcpConnection>(std::move(socket));
    return {};
  }
  SSL_CTX* const context =
      share.serverContexts[currentWorker() % share.serverContexts.size()].get();
  SslPtr ssl(SSL_new(context));
  if (!ssl) return tlsLibraryError("new connection");
  std::unique_ptr<TlsConnection> tls;
  if (Error err =
          TlsConnection::wrap(std::move(socket), std::move(ssl), TlsConnection::Side::server,
                              share.serverDynamicRecords, tls)) {
    return err;
  }
  connection = std::move(tls);
  return {};
}

// `preamble` goes to the backend before anything else.
asio::awaitable<Error> dialBackend(const TunnelShare& share, std::string_view preamble,
                                   std::unique_ptr<Connection>& conn_to) {
  const TCPConnect& connect = share.tunnel.Connect;
  const DialLimit limit = DialLimit::fromSeconds(connect.Timeout);
  const std::string address = joinHostPort(connect.Addr, connect.Port);
  if (connect.ConnectTLS) {
    const ClientTls& settings = share.clientSettings[currentWorker() % share.clientSettings.size()];
    co_return co_await withinLimit(dialTls(address, settings, share.clientDynamicRecords, preamble,
                                           share.backendSessions.get(), conn_to),
                                   limit, address);
  }
  tcp::socket backend(co_await asio::this_coro::executor);
  const Error dialError = co_await withinLimit(dialTcp(address, backend, preamble), limit, address);
  if (!dialError) conn_to = std::make_unique<TcpConnection>(std::move(backend));
  co_return dialError;
}

// The client's handshake, closed at the deadline: a client that connects and never completes it
// holds a descriptor and a little memory, and no longer than that. The timer's handler may run
// after the handshake is over and the connection gone, so it reaches the connection only
// through this watch, which the handshake's end clears.
struct HandshakeWatch {
  TlsConnection* client;
  bool timedOut = false;
};

asio::awaitable<Error> handshakeBy(TlsConnection& client,
                                   std::optional<std::chrono::steady_clock::time_point> deadline,
                                   bool& timedOut) {
  if (!deadline) co_return co_await client.handshake();
  auto watch = std::make_shared<HandshakeWatch>(&client);
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  timer.async_wait([watch](const std::error_code& ec) {
    if (ec || !watch->client) return;
    watch->timedOut = true;
    watch->client->close();
  });
  Error outcome = co_await client.handshake();
  watch->client = nullptr;
  timedOut = watch->timedOut;
  if (timedOut) co_return Error("tls: handshake timed out");
  co_return outcome;
}

bool speaksProxyProtocol(const TunnelShare& share) {
  return !share.proxySources.empty() || share.tunnel.Connect.ProxyProtocol.value > 0;
}

std::string endpointText(const tcp::endpoint& endpoint) {
  return joinHostPort(proxy::unmapped(endpoint.address()).to_string(), endpoint.port());
}

// The client's addresses: the socket's own, or those that the header of a listed proxy gives,
// which must come by `deadline`. An error for a client that is refused (with a bounded warning)
// or already gone (with its errno).
asio::awaitable<Error> clientAddresses(tcp::socket& socket, const TunnelShare& share,
                                       std::chrono::steady_clock::time_point deadline,
                                       proxy::Addresses& addresses) {
  std::error_code ec;
  addresses.source = socket.remote_endpoint(ec);
  // Only a header sent on tells where the client connected to.
  if (!ec && share.tunnel.Connect.ProxyProtocol.value > 0) {
    addresses.destination = socket.local_endpoint(ec);
  }
  // The client is gone already.
  if (ec) co_return Error(errorReason(ec), ec.value());
  if (share.proxySources.empty()) co_return Error();
  const std::string client = endpointText(addresses.source);
  if (!proxy::anyContains(share.proxySources, addresses.source.address())) {
    const Error refusal("not a listed PROXY protocol source");
    share.refusals->refused(client, refusal.text());
    co_return refusal;
  }
  proxy::Scan header;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (Error err = co_await readProxyHeader(socket, left, header)) {
    share.refusals->refused(client, err.text());
    co_return err;
  }
  if (header.addresses) addresses = *header.addresses;
  co_return Error();
}

// A handshake's failure, or the reason it was closed to make room for a newer one.
Error pushedOutOr(const HandshakeCeiling::Entry& entry, const TunnelShare& share, Error failure) {
  if (!failure || !entry.pushedOut()) return failure;
  return Error(Sprintf("tls: closed for a newer client at the limit of %d unfinished handshakes",
                       {static_cast<int64_t>(share.handshakes->most())}));
}

// A client refused before the library saw its hello: one too long, or none in time.
void noteHandshakeRefused(TracedConnection& trace, const Error& refusal, bool timedOut) {
  ConnectionRecord& record = trace.record();
  record.tls = true;
  if (trace.counters()) {
    trace.counters()->handshakeFailed(timedOut ? HandshakeFailure::timeout
                                               : HandshakeFailure::protocol);
  }
  record.ending = timedOut ? Ending::handshakeTimeout : Ending::handshakeFailed;
  record.reason = refusal.text();
}

// What the client's handshake settled, for the connection's line and its tunnel's counts; `facts`
// are those of a handshake that succeeded.
void noteHandshake(TracedConnection& trace, const TlsConnection& client, const Error& failure,
                   bool timedOut, std::chrono::nanoseconds took, const proxy::TlsFacts& facts) {
  ConnectionRecord& record = trace.record();
  record.tls = true;
  if (trace.logs()) {
    const char* name = SSL_get_servername(client.ssl(), TLSEXT_NAMETYPE_host_name);
    if (name) record.serverName = name;
  }
  if (failure) {
    if (trace.counters()) {
      trace.counters()->handshakeFailed(timedOut ? HandshakeFailure::timeout
                                                 : client.handshakeFailureKind());
    }
    record.ending = timedOut ? Ending::handshakeTimeout : Ending::handshakeFailed;
    record.reason = failure.text();
    return;
  }
  if (trace.counters()) trace.counters()->handshakes.observe(took);
  if (!trace.logs()) return;
  record.handshakeDone = true;
  record.alpn = facts.alpn;
  record.version = facts.version;
  record.cipher = facts.cipher;
  record.clientSubject = clientSubject(client.ssl());
}

void noteDial(TracedConnection& trace, const Error& failure, std::chrono::nanoseconds took) {
  if (failure) {
    if (trace.counters()) trace.counters()->dialFailures.add();
    trace.record().ending = Ending::dialFailed;
    trace.record().reason = failure.text();
    return;
  }
  if (trace.counters()) trace.counters()->dials.observe(took);
}

// The PROXY protocol header that the backend gets first; none when the tunnel sends none. `tls`
// holds the client's TLS facts behind a TLS listener.
std::string proxyPreamble(const TunnelShare& share, const proxy::Addresses& addresses,
                          const std::optional<proxy::TlsFacts>& tls) {
  switch (share.tunnel.Connect.ProxyProtocol.value) {
    case 1:
      return proxy::headerV1(addresses);
    case 2:
      return proxy::headerV2(addresses, tls ? &*tls : nullptr);
    default:
      return {};
  }
}

// With logging or metrics on, the connection's record; it holds the slot, and goes with the
// relay.
std::shared_ptr<TracedConnection> traceFor(const TunnelShare& share, TunnelCounters* counters,
                                           std::shared_ptr<void>& slot,
                                           const asio::any_io_executor& executor) {
  if (!share.logConnections && !counters) return nullptr;
  auto trace =
      std::make_shared<TracedConnection>(share.name, share.logConnections, counters, executor);
  trace->held = std::move(slot);
  trace->record().backend = joinHostPort(share.tunnel.Connect.Addr, share.tunnel.Connect.Port);
  return trace;
}

asio::awaitable<void> handleConn(tcp::socket accepted, std::shared_ptr<const TunnelShare> share,
                                 std::shared_ptr<void> slot, TunnelCounters* counters) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point acceptedAt = Clock::now();
  std::optional<Clock::time_point> handshakeDeadline;
  if (share->handshakeLimit.count() > 0) handshakeDeadline = acceptedAt + share->handshakeLimit;
  const std::shared_ptr<TracedConnection> trace =
      traceFor(*share, counters, slot, co_await asio::this_coro::executor);
  proxy::Addresses addresses;
  if (speaksProxyProtocol(*share) || share->logConnections) {
    const Clock::time_point headerDeadline = std::min(
        acceptedAt + kProxyHeaderLimit, handshakeDeadline.value_or(Clock::time_point::max()));
    const Error refusal = co_await clientAddresses(accepted, *share, headerDeadline, addresses);
    if (trace) trace->record().client = endpointText(addresses.source);
    if (refusal) {
      if (trace) {
        trace->record().ending = refusal.sysErrno() ? Ending::clientReset : Ending::refused;
        trace->record().reason = refusal.text();
      }
      co_return;
    }
  }
  std::unique_ptr<HandshakeCeiling::Entry> unfinished;
  if (!share->serverContexts.empty()) {
    unfinished = share->handshakes->enter(co_await asio::this_coro::executor);
    unfinished->closeWith([&accepted] {
      std::error_code ignored;
      accepted.close(ignored);
    });
    bool timedOut = false;
    if (Error refusal = co_await awaitClientHello(accepted, handshakeDeadline, timedOut)) {
      if (trace) noteHandshakeRefused(*trace, pushedOutOr(*unfinished, *share, refusal), timedOut);
      co_return;
    }
  }
  std::unique_ptr<Connection> conn_in;
  const Error acceptError = acceptedConnection(std::move(accepted), *share, conn_in);
  if (unfinished) unfinished->closeWith([&conn_in] { conn_in->close(); });
  if (acceptError) {
    if (share->clientWarnings->admit()) {
      CheckError(acceptError, false, -1, optMono, "Failed to build connect from client: %s.",
                 {share->name});
    }
    if (trace) {
      trace->record().ending = Ending::error;
      trace->record().reason = acceptError.text();
    }
    co_return;
  }
  // A TLS client completes its handshake, its certificate checks included, before the backend is
  // dialled: one that fails it, or never ends it, must not cost the backend a connection.
  // What the client's TLS handshake settled, asked of the library once for the backend's PROXY
  // header and the connection's line.
  std::optional<proxy::TlsFacts> tls;
  if (!share->serverContexts.empty()) {
    auto& client = static_cast<TlsConnection&>(*conn_in);
    bool timedOut = false;
    // Timed only where someone counts.
    const Clock::time_point started = trace ? Clock::now() : Clock::time_point();
    const Error failure =
        pushedOutOr(*unfinished, *share, co_await handshakeBy(client, handshakeDeadline, timedOut));
    unfinished.reset();
    if (!failure && (share->tunnel.Connect.ProxyProtocol.value == 2 || (trace && trace->logs()))) {
      tls = sessionFacts(client.ssl(), share->clientCertificatesChecked);
    }
    if (trace) {
      noteHandshake(*trace, client, failure, timedOut, Clock::now() - started,
                    tls.value_or(proxy::TlsFacts{}));
    }
    if (failure) {
      conn_in->close();
      co_return;
    }
  }
  const std::string preamble = proxyPreamble(*share, addresses, tls);
  std::unique_ptr<Connection> conn_to;
  const Clock::time_point dialStarted = trace ? Clock::now() : Clock::time_point();
  const Error dialError = co_await dialBackend(*share, preamble, conn_to);
  if (trace) noteDial(*trace, dialError, Clock::now() - dialStarted);
  if (dialError) {
    if (share->dialWarnings->admit()) {
      CheckError(dialError, false, -1, optMono, "Failed to dial to backend server: %s.",
                 {share->name});
    }
    conn_in->close();
    co_return;
  }
  const auto executor = co_await asio::this_coro::executor;
  RelayOptions options{std::chrono::seconds(share->tunnel.IdleTimeout.valueOr(0)), std::move(slot)};
  if (trace) {
    trace->relayStarted();
    options.traffic = &trace->traffic();
    options.heldUntilEnd = trace;
  }
  pipeAndClose(executor, std::move(conn_in), std::move(conn_to), std::move(options));
}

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
                   handleConn(std::move(next.socket), shared, std::move(slot), counters),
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

  activeTunnels = static_cast<int32_t>(config.Tunnels.size());
  // One more for the success message, so that readiness never comes before it.
  unsettledTunnels = config.Tunnels.size() + 1;
  // Every tunnel has forgotten its keys by then.
  onReady = [ready = std::move(start.ready)] {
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
  for (size_t i = 0; i < config.Tunnels.size(); ++i) {
    std::optional<ListenerSlot> opened;
    if (i < start.listeners.size()) opened = std::move(start.listeners[i]);
    Tunnel tunnel = config.Tunnels[i];
    if (!tunnel.LogConnections.present) tunnel.LogConnections = config.LogConnections;
    asio::co_spawn(workers.at(i),
                   initTunnel(std::move(tunnel), std::move(opened), workers, i, metrics),
                   asio::detached);
  }
  forgetKeys(config);
  wipeStackBelow();
  OutputError(false, 0, optMono, "Start successfully.");
  tunnelSettled();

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
  activeTunnels = static_cast<int32_t>(config.Tunnels.size());
  for (const Tunnel& tunnel : config.Tunnels) {
    TunnelShare share;
    share.name = tunnel.Name();
    share.tunnel = tunnel;
    if (Error err = prepareTls(share)) reportTunnelFailure(err, tunnel);
  }
}

}  // namespace quorvelin
