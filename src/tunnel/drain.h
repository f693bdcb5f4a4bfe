#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tunnel/listeners.h"

namespace quorvelin {

// The listening sockets of the running service, for a reload: every worker's handle of each, to
// hand a copy over and to close when the service stops accepting.
class ListenerRegistry {
 public:
  static ListenerRegistry& instance();

  // Copies of every listening socket, one per listen address, for a new daemon process.
  std::vector<ListenerSlot> copies();

  enum class Kind { tunnel, metrics };

  // A worker's handle of the socket listening on key, closed on its own worker by stopAccepting.
  // Registered and left on that worker; false when the service has already stopped accepting,
  // when the handle must close.
  bool addHandle(const std::string& key, asio::ip::tcp::acceptor& handle, Kind kind = Kind::tunnel);
  void removeHandle(asio::ip::tcp::acceptor& handle);
  // Closes every handle (but the metrics endpoint's, where kept for its health check), and hands
  // no copy over from then on. Returns once the workers have closed them: from then on no client
  // reaches this process. After a reload the sockets themselves live on in the new daemon
  // process, so the clients waiting in their queues are accepted there.
  void stopAccepting(bool keepMetricsListener = false);

  // False once the process drains, for a reload or a stop: its health check says so.
  bool serving() const;

 private:
  ListenerRegistry() = default;
};

enum class DrainEnd { drained, limit, interrupted };

// Waits until the process holds no TCP connection but its listeners, or the limit has passed,
// or `interrupted` (which waits up to the time it is given) says that the wait must end.
DrainEnd waitForConnectionsToEnd(std::chrono::seconds limit,
                                 const std::function<bool(std::chrono::milliseconds)>& interrupted);

// Once the service has stopped accepting: ends the process with status 0 once the last relay has
// ended, or when the limit has passed, closing what is left. Does not return.
[[noreturn]] void exitOnceDrained(std::chrono::seconds limit);

// TCP connections this process holds, listening sockets left out.
size_t openTcpConnections();

}  // namespace quorvelin
