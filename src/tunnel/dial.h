#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/tcp_connection.h"
#include "tls/backend_sessions.h"
#include "tls/client_settings.h"

namespace quorvelin {

// The error of an attempt that ran out of time.
Error dialTimeoutError(const std::string& address);

// Connects to "host:port", resolving a name at each call on the worker's resolver; cancelling
// the attempt ends the lookup too. The socket comes back tuned, with `preamble` (a PROXY
// protocol header) sent in one write before anything else.
asio::awaitable<Error> dialTcp(const std::string& address, asio::ip::tcp::socket& socket,
                               std::string_view preamble = {});

// Connects to "host:port", sends `preamble`, and completes the TLS handshake as a client with the
// settings: the connection comes back only once the backend has been verified. With `sessions`,
// the handshake offers the tunnel's last session and the backend's new ones are kept there.
asio::awaitable<Error> dialTls(const std::string& address, const ClientTls& settings,
                               bool dynamicRecordSizing, std::string_view preamble,
                               BackendSessions* sessions, std::unique_ptr<Connection>& connection);

// Runs an attempt against the time limit (none for zero); the attempt is cancelled when the
// limit runs out first.
asio::awaitable<Error> withinLimit(asio::awaitable<Error> attempt, std::chrono::seconds limit,
                                   const std::string& address);

}  // namespace quorvelin
