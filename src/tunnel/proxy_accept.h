#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "proxy/header.h"

namespace quorvelin {

// Reads the PROXY protocol header that starts an accepted stream: exactly its bytes, so that the
// stream's own bytes stay in the socket for the relay or the TLS handshake. It fails for a
// stream that starts otherwise, an invalid or oversized header, a stream that ends within it,
// and one closed meanwhile (by the client's deadline).
asio::awaitable<Error> readProxyHeader(asio::ip::tcp::socket& socket, proxy::Scan& header);

// The warnings for clients a tunnel refuses before it serves them, which any peer can cause at
// will: at most one line per interval, which counts the refusals held back since the line before.
class RefusalWarnings {
 public:
  RefusalWarnings(std::string tunnelName, std::chrono::seconds interval)
      : name_(std::move(tunnelName)), interval_(interval) {}

  void refused(const std::string& client, const std::string& reason);

 private:
  const std::string name_;
  const std::chrono::seconds interval_;
  // Taken only for refused clients.
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> lastLine_;
  int64_t heldBack_ = 0;
};

}  // namespace quorvelin
