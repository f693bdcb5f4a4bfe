#include "tunnel/stages.h"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/console.h"
#include "base/options.h"
#include "base/warning_limit.h"
#include "net/address.h"
#include "net/tcp_connection.h"
#include "proxy/header.h"
#include "proxy/networks.h"
#include "relay/relay.h"
#include "tls/client_settings.h"
#include "tls/connection.h"
#include "tls/hello_wait.h"
#include "tls/library_errors.h"
#include "tls/session_facts.h"
#include "tunnel/client_deadline.h"
#include "tunnel/connection_log.h"
#include "tunnel/dial.h"
#include "tunnel/handshake_ceiling.h"
#include "tunnel/proxy_accept.h"
#include "tunnel/resolver.h"
#include "tunnel/workers.h"

namespace quorvelin {

namespace {

using asio::ip::tcp;

// A proxy sends its header at once; a client that has not within this time is not one.
constexpr std::chrono::seconds kProxyHeaderLimit(5);
constexpr const char* kHandshakeTimedOut = "tls: handshake timed out";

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
  const std::string address = joinHostPort(connect.Addr, connect.Port);
  if (connect.ConnectTLS) {
    const ClientTls& settings = share.clientSettings[currentWorker() % share.clientSettings.size()];
    co_return co_await withinLimit(dialTls(address, settings, share.clientDynamicRecords, preamble,
                                           share.backendSessions.get(), conn_to),
                                   share.dialLimit, address);
  }
  tcp::socket backend(co_await asio::this_coro::executor);
  const Error dialError =
      co_await withinLimit(dialTcp(address, backend, preamble), share.dialLimit, address);
  if (!dialError) conn_to = std::make_unique<TcpConnection>(std::move(backend));
  co_return dialError;
}

bool speaksProxyProtocol(const TunnelShare& share) {
  return !share.proxySources.empty() || share.tunnel.Connect.ProxyProtocol.value > 0;
}

std::string endpointText(const tcp::endpoint& endpoint) {
  return joinHostPort(proxy::unmapped(endpoint.address()).to_string(), endpoint.port());
}

// The client's addresses: the socket's own, or those that the header of a listed proxy gives,
// which must come by `headerBy`. An error for a client that is refused (with a bounded warning)
// or already gone (with its errno).
asio::awaitable<Error> clientAddresses(tcp::socket& socket, const TunnelShare& share,
                                       ClientDeadline& deadline,
                                       std::chrono::steady_clock::time_point headerBy,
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
  deadline.until(headerBy, [&socket] {
    std::error_code ignored;
    socket.close(ignored);
  });
  Error err = co_await readProxyHeader(socket, header);
  if (deadline.passed()) err = Error("no complete PROXY header in time");
  deadline.over();
  if (err) {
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

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket accepted,
                                      std::shared_ptr<const TunnelShare> share,
                                      std::shared_ptr<void> slot, TunnelCounters* counters) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point acceptedAt = Clock::now();
  std::optional<Clock::time_point> handshakeDeadline;
  if (share->handshakeLimit.count() > 0) handshakeDeadline = acceptedAt + share->handshakeLimit;
  const std::shared_ptr<TracedConnection> trace =
      traceFor(*share, counters, slot, co_await asio::this_coro::executor);
  ClientDeadline deadline(co_await asio::this_coro::executor);
  proxy::Addresses addresses;
  if (speaksProxyProtocol(*share) || share->logConnections) {
    const Clock::time_point headerBy = std::min(
        acceptedAt + kProxyHeaderLimit, handshakeDeadline.value_or(Clock::time_point::max()));
    const Error refusal = co_await clientAddresses(accepted, *share, deadline, headerBy, addresses);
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
    const auto closeSocket = [&accepted] {
      std::error_code ignored;
      accepted.close(ignored);
    };
    unfinished->closeWith(closeSocket);
    // The hello and the handshake after it, under one limit.
    deadline.until(handshakeDeadline, closeSocket);
    Error refusal = co_await awaitClientHello(accepted);
    const bool timedOut = deadline.passed();
    if (timedOut) refusal = Error(kHandshakeTimedOut);
    if (refusal) {
      if (trace) noteHandshakeRefused(*trace, pushedOutOr(*unfinished, *share, refusal), timedOut);
      co_return;
    }
  }
  std::unique_ptr<Connection> conn_in;
  const Error acceptError = acceptedConnection(std::move(accepted), *share, conn_in);
  if (unfinished) {
    const auto closeConnection = [&conn_in] { conn_in->close(); };
    unfinished->closeWith(closeConnection);
    deadline.then(closeConnection);
  }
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
    // Timed only where someone counts.
    const Clock::time_point started = trace ? Clock::now() : Clock::time_point();
    Error outcome = co_await client.handshake();
    const bool timedOut = deadline.passed();
    deadline.over();
    if (timedOut) outcome = Error(kHandshakeTimedOut);
    const Error failure = pushedOutOr(*unfinished, *share, std::move(outcome));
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
  RelayOptions options{share->idleLimit, std::move(slot)};
  if (trace) {
    trace->relayStarted();
    options.traffic = &trace->traffic();
    options.heldUntilEnd = trace;
  }
  pipeAndClose(executor, std::move(conn_in), std::move(conn_to), std::move(options));
}

}  // namespace quorvelin
