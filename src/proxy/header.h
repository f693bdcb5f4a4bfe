#pragma once

// The PROXY protocol's header (haproxy's proxy-protocol.txt), versions 1 and 2: read from the
// start of an accepted stream, and written at the start of a dialled one.

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvelin::proxy {

// The longest headers a reader takes: a version 1 line, and version 2's fixed part with the
// most that its length may add.
inline constexpr size_t kLongestV1 = 107;
inline constexpr size_t kLongestV2 = 536;

// Where a connection came from and where it went, as the proxy in front saw it.
struct Addresses {
  asio::ip::tcp::endpoint source;
  asio::ip::tcp::endpoint destination;
};

// How the first bytes of a stream stand as a header.
struct Scan {
  enum class State { more, complete, invalid };
  State state = State::more;
  // complete: the header's length, which the stream's own bytes follow.
  size_t length = 0;
  // complete: the client's addresses; none for LOCAL, UNKNOWN and families other than TCP over
  // IPv4 or IPv6, where the connection's own addresses stand.
  std::optional<Addresses> addresses;
  // invalid: why, for a warning.
  std::string reason;
};

// Judges `data`, the bytes received so far. "more" means that every byte of `data` belongs to
// the header, which goes on.
Scan scanHeader(std::string_view data);

// The TLS facts of the connection's client side that version 2 carries in its TLVs.
struct TlsFacts {
  std::string alpn;
  std::string serverName;
  std::string version;
  std::string cipher;
  // The client certificate's subject common name; empty without one.
  std::string clientCommonName;
  bool clientCertificate = false;
  // Whether the certificate came in this connection's handshake, not with a resumed session.
  bool certificateInHandshake = false;
  // The library's verification result: 0 when a certificate was presented and verified.
  uint32_t verifyResult = 1;
};

// "PROXY TCP4 <source> <destination> <source port> <destination port>\r\n", TCP6 for IPv6.
std::string headerV1(const Addresses& addresses);
// The binary header of a PROXY command over TCP, with the TLS facts as TLVs where given: each TLV
// that would take the header past kLongestV2 is left out, so that any reader takes it.
std::string headerV2(const Addresses& addresses, const TlsFacts* tls);

}  // namespace quorvelin::proxy
