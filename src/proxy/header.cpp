/*
 * Recognises a PROXY protocol header in the first bytes of a stream and builds one to send.
 * scanHeader picks the version by its opening bytes and passes the data on to scanV1 or scanV2.
 * Nothing is remembered between calls, so each call needs the stream's bytes from the very first
 * one. headerV1 and headerV2 both go through sameFamily first, because a header names one family
 * for its two addresses.
 */
#include "proxy/header.h"

#include <array>
#include <charconv>
#include <vector>

#include "proxy/networks.h"

namespace quorvelin::proxy {
namespace {

// The length is spelled out because the signature contains a NUL, where a view made from the bare
// literal would end.
constexpr std::string_view kSignatureV2("\r\n\r\n\0\r\nQUIT\n", 12);
constexpr std::string_view kPrefixV1 = "PROXY ";
// The signature's 12 bytes, one of version and command, one of family and transport, and two of
// length.
constexpr size_t kFixedV2 = 16;

// The version 2 codes this side reads and writes.
constexpr uint8_t kVersion2 = 0x20;
constexpr uint8_t kCommandLocal = 0x0;
constexpr uint8_t kCommandProxy = 0x1;
constexpr uint8_t kFamilyInet = 0x1;
constexpr uint8_t kFamilyInet6 = 0x2;
constexpr uint8_t kFamilyUnix = 0x3;
constexpr uint8_t kTransportStream = 0x1;
constexpr uint8_t kLongestTransport = 0x2;
// Two addresses and two 2-byte ports: 4 + 4 + 2 + 2 for IPv4, and 16 + 16 + 2 + 2 for IPv6 below.
constexpr size_t kInetBlock = 12;
constexpr size_t kInet6Block = 36;
constexpr size_t kUnixBlock = 216;

constexpr uint8_t kTlvAlpn = 0x01;
constexpr uint8_t kTlvAuthority = 0x02;
constexpr uint8_t kTlvSsl = 0x20;
constexpr uint8_t kSubTlvSslVersion = 0x21;
constexpr uint8_t kSubTlvSslCommonName = 0x22;
constexpr uint8_t kSubTlvSslCipher = 0x23;
constexpr uint8_t kClientSsl = 0x01;
constexpr uint8_t kClientCertConn = 0x02;
constexpr uint8_t kClientCertSess = 0x04;

Scan invalid(std::string reason) {
  Scan scan;
  scan.state = Scan::State::invalid;
  scan.reason = std::move(reason);
  return scan;
}

Scan complete(size_t length, std::optional<Addresses> addresses) {
  Scan scan;
  scan.state = Scan::State::complete;
  scan.length = length;
  scan.addresses = std::move(addresses);
  return scan;
}

// Whether `data` could still be the start of `prefix`, or starts with all of it.
bool startsAs(std::string_view data, std::string_view prefix) {
  // Comparing only the shared length lets a partial arrival pass: "PRO" matches "PROXY ", and
  // empty data matches any prefix.
  const size_t n = std::min(data.size(), prefix.size());
  return data.substr(0, n) == prefix.substr(0, n);
}

// The cast matters where char is signed: 0xC0 would otherwise widen to a negative number and spoil
// shifts and comparisons.
uint8_t byteAt(std::string_view data, size_t i) { return static_cast<uint8_t>(data[i]); }

// Reads big-endian, so 0x01 0xBB gives 443. The caller must have made sure that byte i + 1 exists.
uint16_t u16At(std::string_view data, size_t i) {
  return static_cast<uint16_t>(byteAt(data, i) << 8 | byteAt(data, i + 1));
}

// Returns at least one field, an empty one for an empty line, so fields[0] can be read unchecked.
// Two spaces in a row give an empty field, which no parser here accepts.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    const size_t space = line.find(' ', start);
    // At the last field `space` is npos, and the huge count is cut by substr to what is left.
    fields.push_back(line.substr(start, space - start));
    if (space == std::string_view::npos) return fields;
    start = space + 1;
  }
}

// Five digits cannot overflow `value`, so "70000" is caught by the range check. `port` is written
// only on success.
bool parsePort(std::string_view text, uint16_t& port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

bool parseAddress(std::string_view text, bool v6, asio::ip::address& address) {
  std::error_code ec;
  const std::string copy(text);
  if (v6) {
    const asio::ip::address_v6 parsed = asio::ip::make_address_v6(copy, ec);
    // A scope belongs to the proxy's host, not to the client.
    if (ec || parsed.scope_id() != 0) return false;
    address = parsed;
  } else {
    address = asio::ip::make_address_v4(copy, ec);
  }
  return !ec;
}

Scan scanV1(std::string_view data) {
  // The line feed must lie within the first 107 bytes: 106 bytes without one ask for more, 107 are
  // refused.
  const size_t lineFeed = data.substr(0, kLongestV1).find('\n');
  if (lineFeed == std::string_view::npos) {
    if (data.size() >= kLongestV1) return invalid("version 1 header longer than 107 bytes");
    return Scan{};
  }
  if (lineFeed == 0 || data[lineFeed - 1] != '\r') {
    return invalid("version 1 header ends without CR LF");
  }
  const size_t length = lineFeed + 1;
  // The length cannot wrap: the prefix holds no CR, so the CR just checked stands at index 6 or
  // later.
  const std::vector<std::string_view> fields =
      splitFields(data.substr(kPrefixV1.size(), lineFeed - 1 - kPrefixV1.size()));
  // The proxy does not know the addresses; whatever follows is to be ignored.
  if (fields[0] == "UNKNOWN") return complete(length, std::nullopt);
  if (fields[0] != "TCP4" && fields[0] != "TCP6") {
    return invalid("version 1 header with an unknown protocol");
  }
  const bool v6 = fields[0] == "TCP6";
  Addresses addresses;
  asio::ip::address source;
  asio::ip::address destination;
  uint16_t sourcePort = 0;
  uint16_t destinationPort = 0;
  // The field count is tested first, since the parsers after it index up to fields[4]. An IPv6
  // address under TCP4 fails in parseAddress, as does the reverse.
  if (fields.size() != 5 || !parseAddress(fields[1], v6, source) ||
      !parseAddress(fields[2], v6, destination) || !parsePort(fields[3], sourcePort) ||
      !parsePort(fields[4], destinationPort)) {
    return invalid("version 1 header with malformed addresses");
  }
  addresses.source = {source, sourcePort};
  addresses.destination = {destination, destinationPort};
  return complete(length, addresses);
}

template <size_t N>
std::array<unsigned char, N> bytesAt(std::string_view data, size_t i) {
  std::array<unsigned char, N> bytes{};
  for (size_t k = 0; k < N; ++k) bytes[k] = byteAt(data, i + k);
  return bytes;
}

// The address block of a PROXY command; none where it carries no TCP addresses: those of a UDP
// client, or of no transport named, are not this TCP client's.
std::optional<Addresses> addressesV2(uint8_t family, uint8_t transport, std::string_view body) {
  if (transport != kTransportStream) return std::nullopt;
  Addresses addresses;
  if (family == kFamilyInet) {
    // These offsets are in bounds because scanV2 has already compared the body's size with the
    // family's block.
    addresses.source = {asio::ip::address_v4(bytesAt<4>(body, 0)), u16At(body, 8)};
    addresses.destination = {asio::ip::address_v4(bytesAt<4>(body, 4)), u16At(body, 10)};
    return addresses;
  }
  if (family == kFamilyInet6) {
    addresses.source = {asio::ip::address_v6(bytesAt<16>(body, 0)), u16At(body, 32)};
    addresses.destination = {asio::ip::address_v6(bytesAt<16>(body, 16)), u16At(body, 34)};
    return addresses;
  }
  return std::nullopt;
}

Scan scanV2(std::string_view data) {
  // From here on the signature has matched in full and bytes 12 to 15 can be read.
  if (data.size() < kFixedV2) return Scan{};
  const uint8_t versionCommand = byteAt(data, 12);
  // The high half of the byte is the version, the low half the command: 0x21 is version 2 with
  // PROXY.
  if ((versionCommand & 0xF0) != kVersion2) return invalid("version 2 header of another version");
  const uint8_t command = versionCommand & 0x0F;
  if (command != kCommandLocal && command != kCommandProxy) {
    return invalid("version 2 header with an unknown command");
  }
  const uint8_t family = byteAt(data, 13) >> 4;
  const uint8_t transport = byteAt(data, 13) & 0x0F;
  if (family > kFamilyUnix || transport > kLongestTransport) {
    return invalid("version 2 header with an unknown address family");
  }
  const size_t length = kFixedV2 + u16At(data, 14);
  // Judged from the length field alone, so an oversized header is refused before its body is
  // awaited.
  if (length > kLongestV2) return invalid("version 2 header longer than 536 bytes");
  if (data.size() < length) return Scan{};
  std::string_view body = data.substr(kFixedV2, length - kFixedV2);
  // A LOCAL connection comes from the proxy itself: its own addresses stand, and its body is
  // to be skipped whatever it holds.
  if (command == kCommandLocal) return complete(length, std::nullopt);
  // A family of 0 keeps the block at 0, and the whole body is then walked as TLVs.
  size_t block = 0;
  if (family == kFamilyInet) block = kInetBlock;
  if (family == kFamilyInet6) block = kInet6Block;
  if (family == kFamilyUnix) block = kUnixBlock;
  if (body.size() < block) return invalid("version 2 header shorter than its addresses");
  std::optional<Addresses> addresses = addressesV2(family, transport, body);
  // TLVs are checked for their bounds only: none changes how the connection is served.
  for (std::string_view tlvs = body.substr(block); !tlvs.empty();) {
    // A TLV is a type byte, a 2-byte length and the value. The first test guards the read of the
    // length; each round removes at least 3 bytes, so the loop ends.
    if (tlvs.size() < 3 || tlvs.size() < size_t{3} + u16At(tlvs, 1)) {
      return invalid("version 2 header with a TLV past its end");
    }
    tlvs.remove_prefix(size_t{3} + u16At(tlvs, 1));
  }
  return complete(length, std::move(addresses));
}

// Both addresses in one family: IPv4 where both are IPv4 or mapped IPv4, else IPv6.
struct SameFamily {
  bool v6 = false;
  asio::ip::address source;
  asio::ip::address destination;
};

asio::ip::address_v6 asV6(const asio::ip::address& address) {
  if (address.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4());
  return address.to_v6();
}

SameFamily sameFamily(const Addresses& addresses) {
  SameFamily result;
  // Unmapping also drops an IPv6 scope, which would otherwise appear in the text that headerV1
  // writes.
  result.source = unmapped(addresses.source.address());
  result.destination = unmapped(addresses.destination.address());
  if (result.source.is_v4() && result.destination.is_v4()) return result;
  result.v6 = true;
  result.source = asV6(result.source);
  result.destination = asV6(result.destination);
  return result;
}

// Writes big-endian and drops anything above 16 bits. A TLV value too long for its length field is
// not sent, as headerV2 leaves out what exceeds kLongestV2.
void appendU16(std::string& out, size_t value) {
  out += static_cast<char>(value >> 8 & 0xFF);
  out += static_cast<char>(value & 0xFF);
}

template <size_t N>
void appendBytes(std::string& out, const std::array<unsigned char, N>& bytes) {
  out.append(reinterpret_cast<const char*>(bytes.data()), N);
}

// For example, type 0x01 with "h2" gives the bytes 01 00 02 68 32.
std::string tlv(uint8_t type, std::string_view value) {
  std::string out(1, static_cast<char>(type));
  appendU16(out, value.size());
  out += value;
  return out;
}

// The value is a flag byte, the 4-byte verification result in big-endian order, then nested TLVs.
// A certificate from a resumed session gives the flags 0x05, one from this handshake 0x07.
std::string sslTlv(const TlsFacts& tls) {
  uint8_t client = kClientSsl;
  if (tls.clientCertificate) client |= kClientCertSess;
  if (tls.clientCertificate && tls.certificateInHandshake) client |= kClientCertConn;
  std::string value(1, static_cast<char>(client));
  for (int shift = 24; shift >= 0; shift -= 8) {
    value += static_cast<char>(tls.verifyResult >> shift & 0xFF);
  }
  value += tlv(kSubTlvSslVersion, tls.version);
  if (!tls.clientCommonName.empty()) value += tlv(kSubTlvSslCommonName, tls.clientCommonName);
  value += tlv(kSubTlvSslCipher, tls.cipher);
  return tlv(kTlvSsl, value);
}

}  // namespace

Scan scanHeader(std::string_view data) {
  // The signature starts with CR and the version 1 prefix with "P", so one byte decides between
  // them. Empty data takes this branch, and scanV2 answers "more".
  if (startsAs(data, kSignatureV2)) return scanV2(data);
  if (startsAs(data, kPrefixV1)) {
    return data.size() < kPrefixV1.size() ? Scan{} : scanV1(data);
  }
  return invalid("no PROXY protocol header");
}

std::string headerV1(const Addresses& addresses) {
  const SameFamily both = sameFamily(addresses);
  // The ports come from the caller's addresses, since SameFamily carries none.
  return std::string(kPrefixV1) + (both.v6 ? "TCP6 " : "TCP4 ") + both.source.to_string() + " " +
         both.destination.to_string() + " " + std::to_string(addresses.source.port()) + " " +
         std::to_string(addresses.destination.port()) + "\r\n";
}

std::string headerV2(const Addresses& addresses, const TlsFacts* tls) {
  const SameFamily both = sameFamily(addresses);
  std::string body;
  if (both.v6) {
    appendBytes(body, both.source.to_v6().to_bytes());
    appendBytes(body, both.destination.to_v6().to_bytes());
  } else {
    appendBytes(body, both.source.to_v4().to_bytes());
    appendBytes(body, both.destination.to_v4().to_bytes());
  }
  appendU16(body, addresses.source.port());
  appendU16(body, addresses.destination.port());
  if (tls) {
    std::vector<std::string> tlvs;
    if (!tls->alpn.empty()) tlvs.push_back(tlv(kTlvAlpn, tls->alpn));
    if (!tls->serverName.empty()) tlvs.push_back(tlv(kTlvAuthority, tls->serverName));
    // Added last and as one item: an overlong common name costs the whole TLS item but leaves ALPN
    // and server name in place.
    tlvs.push_back(sslTlv(*tls));
    for (const std::string& item : tlvs) {
      // An item that does not fit is skipped and the next still tried. Over IPv4, 536 - 16 - 12
      // leaves 508 bytes for TLVs.
      if (kFixedV2 + body.size() + item.size() <= kLongestV2) body += item;
    }
  }
  std::string header(kSignatureV2);
  header += static_cast<char>(kVersion2 | kCommandProxy);
  header += static_cast<char>((both.v6 ? kFamilyInet6 : kFamilyInet) << 4 | kTransportStream);
  // Counts the body only, without the 16 fixed bytes, and so has to follow the choice of TLVs.
  appendU16(header, body.size());
  return header + body;
}

}  // namespace quorvelin::proxy
