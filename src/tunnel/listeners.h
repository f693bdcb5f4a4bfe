#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/owned_fd.h"
#include "config/config.h"

namespace quorvelin {

// The listening socket of one tunnel, or why it could not be opened. The key is the listen
// address as configured ("host:port"): a reload hands a socket over to the tunnel that keeps it.
struct ListenerSlot {
  std::string key;
  OwnedFd fd;
  std::string error;
};

// What the starting process or a reload hands a new daemon process: its listening sockets,
// opened with the privileges of the process that starts it, so that the daemon process needs
// none of its own for a port below 1024.
struct DaemonStart {
  // The configuration file as the administrator named it: it names the control socket, and the
  // advice of the reload command.
  std::string configFile;
  std::vector<ListenerSlot> listeners;  // in tunnel order, then the metrics endpoint's
  // The listening Unix socket through which a reload reaches the daemon process; none where
  // it could not be made.
  OwnedFd control;
  // The session ticket keys of the daemon process being replaced, as key file lines, newest
  // first: clients resume across the reload.
  std::vector<std::string> ticketKeys;
};

// The listen address of a tunnel as text.
std::string listenKey(const Tunnel& tunnel);

// Opens a listening socket on "host:port"; an empty host listens on every local address.
asio::awaitable<Error> listenTcp(const std::string& address, asio::ip::tcp::acceptor& acceptor);

// Opens every tunnel's listening socket in list order, so that of two tunnels on one address
// the later fails, as it would in the daemon, then the metrics endpoint's. A socket in `kept`
// with the same key is taken over as it is, not bound again: connections waiting in its queue
// stay there.
std::vector<ListenerSlot> openListeners(const Config& config, std::vector<ListenerSlot> kept);

// The listening socket that the starting process opened, now the acceptor's, or why it could not
// be opened.
Error adoptListener(ListenerSlot opened, asio::ip::tcp::acceptor& acceptor);

// Whether the configuration asks for the metrics endpoint.
bool servesMetrics(const Config& config);
// The key of the metrics endpoint's socket, apart from the tunnels' keys, which are addresses.
inline constexpr std::string_view kMetricsPrefix = "metrics ";
std::string metricsListenerKey(const std::string& address);
// The metrics endpoint's socket alone, for a daemon process that no starting process gave one.
ListenerSlot openMetricsListener(const Config& config);

}  // namespace quorvelin
