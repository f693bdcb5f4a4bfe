#pragma once

// The keys that seal TLS session tickets (TLS 1.2 and 1.3), shared by every listener of the
// process. Without a key file the process makes its own and rotates them: a new key encrypts
// once the newest is a day old, and the two before it still open tickets, so that a client
// resumes for two more days. A reload hands them to the new daemon process, so that clients
// resume across it. A key file instead fixes the keys (its first encrypts), so that instances
// behind a TCP load balancer resume each other's sessions.

#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvelin {

struct TicketKey {
  std::array<unsigned char, 16> name{};
  std::array<unsigned char, 32> hmac{};
  std::array<unsigned char, 32> aes{};

  // The 80 bytes (name, HMAC key, AES key) in base64, as a key file line holds them.
  std::string text() const;
  static Error fromText(std::string_view line, TicketKey& key);
  static TicketKey random();
};

// A key file: one key a line in base64 (`openssl rand 80 | base64 -w0`), the first encrypting,
// the rest only opening tickets; blank lines and lines starting with # are skipped.
Error parseTicketKeyFile(std::string_view text, std::vector<TicketKey>& keys);

// Sets the keys of the process: fixed ones from a key file, or ones handed over by the daemon
// process this one replaces, which go on rotating. Without either call the process makes its
// own at the first handshake.
void useTicketKeys(std::vector<TicketKey> keys, bool fixed);
// The keys in use, newest first, for the daemon process that replaces this one.
std::vector<TicketKey> currentTicketKeys();

// Seals and opens the tickets of this server context with the process's keys.
void installTicketKeys(SSL_CTX* ctx);

}  // namespace quorvelin
