/*
 * Turns the record of a connection into one line of key=value fields and gets it to standard error
 * with few writes. A TracedConnection gathers the record while it is served; its destructor adds
 * the counts, leaves the list of open relays and hands the line to the batch of the thread it runs
 * on. A handler posted to the connection's executor then writes that batch. The relay list and the
 * list of batches are global, each under its own mutex, so that one thread can write what is left
 * before the process ends.
 */
#include "tunnel/connection_log.h"

#include <array>
#include <asio/post.hpp>
#include <cstdio>
#include <mutex>
#include <vector>

#include "base/console.h"

namespace quorvelin {
namespace {

// Space, '=', quotes and backslash are left out, so a value holding one of them gets quoted.
bool plainByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._:/@+[]<>,()*").find(static_cast<char>(c)) != std::string_view::npos;
}

void field(std::string& line, std::string_view key, std::string_view value) {
  line += ' ';
  line += key;
  line += '=';
  line += logValue(value);
}

// Rounded to milliseconds: 1234567890 ns gives "1.235", and 0.4 ms gives "0.000".
std::string seconds(std::chrono::nanoseconds duration) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.3f", std::chrono::duration<double>(duration).count());
  return text.data();
}

// The relays that a drain limit would cut off, for their lines; only with logging on.
std::mutex openMutex;
// A list, because each connection keeps its own iterator, which must stay valid while others come
// and go.
std::list<TracedConnection*> openRelays;

// Up to this much goes in one write: a pipe or the journal's socket keeps such a write whole
// among the other threads' messages.
constexpr size_t kLongestBatch = 4096;

// The lines of one worker's connections that have ended, written once the worker's loop has run
// the handlers that were ready: under load one write carries many lines, each whole; at rest a
// line goes out at once. The lock is the worker's own but for the flush at the process's end.
class LineBatch {
 public:
  void add(const std::string& line, const asio::any_io_executor& executor) {
    std::string full;
    {
      const std::lock_guard lock(mutex_);
      // With 4000 bytes pending, a line of 200 would make 4200, so the 4000 go out now and the
      // line starts the next batch. A single line above the bound is still kept whole.
      if (pending_.size() + line.size() > kLongestBatch) full.swap(pending_);
      pending_ += line;
      // One posted flush is enough: it takes whatever is pending when it runs, including lines
      // added after a full batch was swapped out.
      if (!flushPosted_) {
        flushPosted_ = true;
        asio::post(executor, [this] { flush(); });
      }
    }
    if (!full.empty()) writeStderrLine(full, Priority::info);
  }

  void flush() {
    std::string lines;
    {
      const std::lock_guard lock(mutex_);
      lines.swap(pending_);
      // Cleared under the same lock as the swap: a later line posts a new flush, so none is left
      // behind.
      flushPosted_ = false;
    }
    if (!lines.empty()) writeStderrLine(lines, Priority::info);
  }

 private:
  std::mutex mutex_;
  std::string pending_;
  bool flushPosted_ = false;
};

std::mutex batchesMutex;
std::vector<LineBatch*> batches;

// The calling worker's batch, made at its first line; it lives as long as the process.
LineBatch& workerBatch() {
  thread_local LineBatch* batch = [] {
    auto* made = new LineBatch;
    const std::lock_guard lock(batchesMutex);
    batches.push_back(made);
    return made;
  }();
  return *batch;
}

}  // namespace

// An empty value becomes a pair of quotes, and a line feed inside a value becomes \x0a.
std::string logValue(std::string_view text) {
  bool plain = !text.empty();
  for (const char c : text) plain = plain && plainByte(static_cast<unsigned char>(c));
  if (plain) return std::string(text);
  std::string quoted = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20 || byte >= 0x7f) {
      // Backslash, x, two hex digits and the terminating zero.
      std::array<char, 5> escape{};
      std::snprintf(escape.data(), escape.size(), "\\x%02x", byte);
      quoted += escape.data();
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

std::string_view endingWord(Ending ending) {
  switch (ending) {
    case Ending::open:
      return "open";
    case Ending::clientEnd:
      return "client_end";
    case Ending::backendEnd:
      return "backend_end";
    case Ending::clientReset:
      return "client_reset";
    case Ending::backendReset:
      return "backend_reset";
    case Ending::error:
      return "error";
    case Ending::idleTimeout:
      return "idle_timeout";
    case Ending::handshakeTimeout:
      return "handshake_timeout";
    case Ending::handshakeFailed:
      return "handshake_failed";
    case Ending::dialFailed:
      return "dial_failed";
    case Ending::refused:
      return "refused";
    case Ending::drainLimit:
      return "drain_limit";
    case Ending::stopped:
      return "stopped";
  }
  return "open";
}

std::string connectionLine(const ConnectionRecord& record) {
  std::string line = "connection";
  field(line, "tunnel", record.tunnel);
  field(line, "client", record.client);
  if (record.tls) {
    if (!record.serverName.empty()) field(line, "server_name", record.serverName);
    if (record.handshakeDone) {
      if (!record.alpn.empty()) field(line, "alpn", record.alpn);
      field(line, "tls_version", record.version);
      field(line, "cipher", record.cipher);
      if (!record.clientSubject.empty()) field(line, "client_subject", record.clientSubject);
    }
  }
  if (!record.backend.empty()) field(line, "backend", record.backend);
  field(line, "to_backend", std::to_string(record.toBackend));
  field(line, "to_client", std::to_string(record.toClient));
  field(line, "duration", seconds(record.duration));
  field(line, "end", endingWord(record.ending));
  if (!record.reason.empty()) field(line, "reason", record.reason);
  return line + "\n";
}

TracedConnection::TracedConnection(const std::string& tunnel, bool log, TunnelCounters* counters,
                                   asio::any_io_executor executor)
    : log_(log), counters_(counters), executor_(std::move(executor)) {
  record_.tunnel = tunnel;
  if (counters_) counters_->accepted.add();
}

// Call at most once: listed_ holds a single position, the one the destructor erases.
void TracedConnection::relayStarted() {
  if (!log_) return;
  const std::lock_guard lock(openMutex);
  listed_ = openRelays.insert(openRelays.end(), this);
  isListed_ = true;
}

void TracedConnection::complete(ConnectionRecord& record) const {
  record.toBackend = traffic_.bytesToBackend();
  record.toClient = traffic_.bytesToClient();
  record.duration = std::chrono::steady_clock::now() - start_;
  // An ending already set, such as dialFailed, is kept; only open gives way to what the traffic
  // saw.
  if (record.ending == Ending::open) record.ending = traffic_.ending();
}

ConnectionRecord TracedConnection::finalRecord() const {
  // Works on a copy, so another thread can ask while the relay still runs.
  ConnectionRecord record = record_;
  complete(record);
  return record;
}

TracedConnection::~TracedConnection() {
  if (counters_) {
    counters_->bytesToBackend.add(traffic_.bytesToBackend());
    counters_->bytesToClient.add(traffic_.bytesToClient());
    counters_->closed.add();
  }
  if (!log_) return;
  // Leaves the list before record_ is changed below, so logOpenConnections, which reads under the
  // same lock, never meets a half-changed or destroyed record.
  if (isListed_) {
    const std::lock_guard lock(openMutex);
    openRelays.erase(listed_);
  }
  complete(record_);
  workerBatch().add(connectionLine(record_), executor_);
}

size_t relaysToLog() {
  const std::lock_guard lock(openMutex);
  return openRelays.size();
}

void flushConnectionLines() {
  const std::lock_guard lock(batchesMutex);
  for (LineBatch* batch : batches) batch->flush();
}

void logOpenConnections(Ending ending) {
  flushConnectionLines();
  // Held through the write: a listed connection's destructor waits here, which keeps the pointers
  // valid.
  const std::lock_guard lock(openMutex);
  std::string lines;
  for (const TracedConnection* connection : openRelays) {
    ConnectionRecord record = connection->finalRecord();
    // Set after finalRecord, replacing the ending it filled in.
    record.ending = ending;
    lines += connectionLine(record);
  }
  if (!lines.empty()) writeStderrLine(lines, Priority::info);
}

}  // namespace quorvelin
