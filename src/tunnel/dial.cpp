#include "tunnel/dial.h"

#include <sys/socket.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>

#include "base/error.h"
#include "net/address.h"
#include "net/as_tuple.h"
#include "net/tcp_connection.h"
#include "tls/connection.h"
#include "tls/library_errors.h"
#include "tunnel/resolver.h"

namespace quorvelin {

namespace {

// Connects a non-blocking socket: once the socket is writable, its pending error is the
// outcome. Asio's own connect asks the kernel a third time, with a poll, in between.
asio::awaitable<std::error_code> connectTo(asio::ip::tcp::socket& socket,
                                           const asio::ip::tcp::endpoint& endpoint) {
  if (::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) ==
      0) {
    co_return std::error_code();
  }
  if (errno != EINPROGRESS) co_return std::error_code(errno, std::system_category());
  auto [waitError] = co_await socket.async_wait(asio::socket_base::wait_write, kAsTuple);
  if (waitError) co_return waitError;
  int pending = 0;
  socklen_t length = sizeof pending;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
    co_return std::error_code(errno, std::system_category());
  }
  co_return std::error_code(pending, std::system_category());
}

}  // namespace

Error dialTimeoutError(const std::string& address) {
  return Error("dial tcp " + address + ": i/o timeout");
}

asio::awaitable<Error> dialTcp(const std::string& address, asio::ip::tcp::socket& socket,
                               std::string_view preamble) {
  HostPort target;
  if (Error err = splitHostPort(address, target)) co_return Error("dial tcp: " + err.text());
  const auto executor = co_await asio::this_coro::executor;

  std::vector<asio::ip::address> addresses;
  if (Error err = co_await lookupHost(target.host.empty() ? "localhost" : target.host, addresses)) {
    co_return Error("dial tcp: lookup " + target.host + ": " + err.text());
  }
  std::vector<asio::ip::tcp::endpoint> endpoints;
  for (const asio::ip::address& resolved : addresses) endpoints.emplace_back(resolved, target.port);

  // Each address gets a socket opened here: Asio's connect over a range takes a socket it could
  // not open for one closed by the caller and says "operation aborted", hiding the reason.
  Error failure("dial tcp " + address + ": no suitable address");
  for (const asio::ip::tcp::endpoint& endpoint : endpoints) {
    asio::ip::tcp::socket candidate(executor);
    std::error_code openError;
    candidate.open(endpoint.protocol(), openError);
    if (openError) {
      failure = Error("dial tcp " + address + ": socket: " + errorReason(openError));
      continue;
    }
    // Set before the connect, which would otherwise switch the mode itself and leave it to a
    // second call for the reads that follow.
    makeNonBlocking(candidate);
    const std::error_code connectError = co_await connectTo(candidate, endpoint);
    if (!connectError) {
      tuneSocket(candidate);
      if (!preamble.empty()) {
        auto [writeError, written] =
            co_await asio::async_write(candidate, asio::buffer(preamble), kAsTuple);
        (void)written;
        if (writeError) co_return Error("write tcp " + address + ": " + errorReason(writeError));
      }
      socket = std::move(candidate);
      co_return Error();
    }
    failure = Error("dial tcp " + address + ": connect: " + errorReason(connectError));
    // A time limit that ran out cancels the attempt as a whole.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      break;
  }
  co_return failure;
}

asio::awaitable<Error> dialTls(const std::string& address, const ClientTls& settings,
                               bool dynamicRecordSizing, std::string_view preamble,
                               BackendSessions* sessions, std::unique_ptr<Connection>& connection) {
  // Settings that cannot make a connection fail before any backend is bothered.
  if (settings.error) co_return settings.error;
  SslPtr ssl(SSL_new(settings.context.get()));
  if (!ssl) co_return tlsLibraryError("new connection");
  if (Error err = prepareClientSsl(ssl.get(), settings)) co_return err;
  if (sessions) sessions->offerTo(ssl.get());
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  const Error tcpError = co_await dialTcp(address, socket, preamble);
  if (tcpError) co_return tcpError;
  std::unique_ptr<TlsConnection> tls;
  if (Error err = TlsConnection::wrap(std::move(socket), std::move(ssl),
                                      TlsConnection::Side::client, dynamicRecordSizing, tls)) {
    co_return err;
  }
  const Error handshakeError = co_await tls->handshake();
  if (handshakeError) {
    if (sessions) sessions->forget();
    co_return handshakeError;
  }
  connection = std::move(tls);
  co_return Error();
}

asio::awaitable<Error> withinLimit(asio::awaitable<Error> attempt, std::chrono::seconds limit,
                                   const std::string& address) {
  if (limit.count() == 0) co_return co_await std::move(attempt);
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(attempt) || timer.async_wait(kAsTuple));
  if (outcome.index() == 1) co_return dialTimeoutError(address);
  co_return std::get<0>(std::move(outcome));
}

}  // namespace quorvelin
