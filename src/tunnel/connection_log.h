#pragma once

// The record of one connection from its accept to its end: the line the connection log writes
// when it ends, and the counts it adds to its tunnel's metrics.

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "metrics/counters.h"
#include "relay/traffic.h"

namespace quorvelin {

// What the line tells of a connection.
struct ConnectionRecord {
  std::string tunnel;
  std::string client;  // "address:port", from the PROXY header where one was accepted
  bool tls = false;    // a TLS listener
  std::string serverName;
  bool handshakeDone = false;
  std::string alpn;
  std::string version;
  std::string cipher;
  std::string clientSubject;  // empty without a client certificate
  std::string backend;        // the address connected to, else the one configured
  uint64_t toBackend = 0;
  uint64_t toClient = 0;
  std::chrono::nanoseconds duration{0};
  Ending ending = Ending::open;
  std::string reason;  // why a handshake, a dial or a PROXY header failed
};

// "connection tunnel=... end=...": key=value fields in a fixed order, the TLS ones for TLS
// listeners only, ending in a line feed.
std::string connectionLine(const ConnectionRecord& record);

// A field's value: as it is when it holds only letters, digits and -._:/@+[]<>,()*; else in
// double quotes, with backslash escapes for quotes, backslashes and every byte that is a control
// or not ASCII, so that no peer can end the line or start a field of its own.
std::string logValue(std::string_view text);

// The word of an ending in the line: client_end, backend_end, client_reset, ...
std::string_view endingWord(Ending ending);

// One connection's record while it is served. It writes its line (with logging on) and adds its
// counts (with metrics on) when it goes: after both connections are closed, as the relay holds
// it to its end.
class TracedConnection {
 public:
  // `executor` is the worker's, whose loop writes the line.
  TracedConnection(const std::string& tunnel, bool log, TunnelCounters* counters,
                   asio::any_io_executor executor);
  ~TracedConnection();
  TracedConnection(const TracedConnection&) = delete;
  TracedConnection& operator=(const TracedConnection&) = delete;

  ConnectionRecord& record() { return record_; }
  Traffic& traffic() { return traffic_; }
  TunnelCounters* counters() const { return counters_; }
  bool logs() const { return log_; }
  // From here on only the traffic changes: the line can be written from another thread, at the
  // drain limit.
  void relayStarted();
  // The record with the traffic so far and the time since the accept.
  ConnectionRecord finalRecord() const;

  // Kept until the line is written: the tunnel's connection slot, say.
  std::shared_ptr<void> held;

 private:
  // Adds what only the end knows: the traffic's counts and ending, and the time.
  void complete(ConnectionRecord& record) const;

  const bool log_;
  TunnelCounters* const counters_;
  const asio::any_io_executor executor_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  ConnectionRecord record_;
  Traffic traffic_;
  std::list<TracedConnection*>::iterator listed_;
  bool isListed_ = false;
};

// Writes the line of every relay still open, with the ending given (the drain limit, a stop),
// before the process ends: their own lines would never come. The lines of those that ended go
// first.
void logOpenConnections(Ending ending);

// The relays whose line is still to come, with logging on: a drain waits for them to go, after
// their sockets have closed, so that no ended connection is written as cut.
size_t relaysToLog();

// Writes the lines that the workers have not written yet, before the process ends.
void flushConnectionLines();

}  // namespace quorvelin
