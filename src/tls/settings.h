#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace quorvelin {

// What one TLS endpoint is configured with. Zero versions and empty lists leave the defaults:
// TLS 1.2 and 1.3, for TLS 1.2 forward-secret suites only, Go's order of curves (post-quantum
// X25519MLKEM768 first where the library has it) and the library's TLS 1.3 suites.
struct TlsSettings {
  // TLS version numbers such as 0x0303; 0 is the default.
  uint16_t MinVersion = 0;
  uint16_t MaxVersion = 0;
  // IANA cipher suite identifiers, in preference order.
  std::vector<uint16_t> CipherSuites{};
  // TLS named-group identifiers, in preference order.
  std::vector<uint16_t> CurvePreferences{};
  // Application protocols (ALPN): what a client offers, what a server selects from.
  std::vector<std::string> NextProtos{};
  bool SessionTicketsDisabled = false;
  // OpenSSL does not size records dynamically, so this switch has no effect there.
  bool DynamicRecordSizingDisabled = false;
};

// X25519 with ML-KEM-768, the hybrid post-quantum key exchange of OpenSSL 3.5 and later.
inline constexpr uint16_t kX25519MLKEM768 = 4588;

// Whether the TLS library can use the named group: X25519MLKEM768 needs OpenSSL 3.5 or later,
// the classical curves any. False for a group custom settings cannot name.
bool libraryHasGroup(uint16_t groupId);

// Configures the context with the version range, cipher suites, curves, tickets and, for a
// client, the application protocols. A context made with TLS_server_method() is a server: it
// picks suites by its own order, and keeps NextProtos for its selection callback, which the
// caller installs. Identifiers the
// library does not know are left out; a cipher suite list without a single suite the library
// offers for TLS 1.2 and older leaves those versions without a suite, TLS 1.3 unaffected.
Error applyToContext(const TlsSettings& settings, SSL_CTX* ctx);

}  // namespace quorvelin
