/*
 * Reads address blocks from text and tests addresses against them by comparing leading bits. Both
 * sides work on the byte form that bytesOf gives: parseNetwork clears the bits past the prefix,
 * and contains compares only those before it. An address to be tested goes through unmapped first,
 * so that an IPv4 client matches IPv4 blocks whichever way its socket shows it.
 */
#include "proxy/networks.h"

#include <array>
#include <charconv>
#include <string>

namespace quorvelin::proxy {
namespace {

// The address's bytes in network order, IPv4 in the first four.
std::array<unsigned char, 16> bytesOf(const asio::ip::address& address, size_t& size) {
  std::array<unsigned char, 16> bytes{};
  if (address.is_v4()) {
    const auto v4 = address.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), bytes.begin());
    size = 4;
  } else {
    bytes = address.to_v6().to_bytes();
    size = 16;
  }
  return bytes;
}

// Compares whole bytes, then the bits left over: a prefix of 12 takes one byte and the mask 0xF0.
// A prefix of 0 matches everything.
bool prefixMatches(const std::array<unsigned char, 16>& a, const std::array<unsigned char, 16>& b,
                   unsigned prefix) {
  for (unsigned i = 0; i < prefix / 8; ++i) {
    if (a[i] != b[i]) return false;
  }
  const unsigned rest = prefix % 8;
  // Needed for a prefix of 128 too, where a[prefix / 8] would lie past the array.
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[prefix / 8] & mask) == (b[prefix / 8] & mask);
}

}  // namespace

asio::ip::address unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) return asio::ip::address_v6(address.to_v6().to_bytes());
  return address;
}

bool Network::contains(const asio::ip::address& address) const {
  const asio::ip::address plain = unmapped(address);
  if (plain.is_v4() != base.is_v4()) return false;
  size_t size = 0;
  return prefixMatches(bytesOf(plain, size), bytesOf(base, size), prefix);
}

Error parseNetwork(std::string_view text, Network& network) {
  const Error notNetwork("\"" + std::string(text) + "\" is no address or address block");
  const size_t slash = text.find('/');
  std::error_code ec;
  const asio::ip::address address = asio::ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec || (address.is_v6() && address.to_v6().scope_id() != 0)) return notNetwork;
  size_t size = 0;
  std::array<unsigned char, 16> bytes = bytesOf(address, size);
  // Stays at 32 or 128 when the text has no slash, making a block of one address.
  unsigned prefix = static_cast<unsigned>(size * 8);
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    const auto [end, parseError] =
        std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    // Checking `end` refuses trailing text such as "8x". `network` is untouched on every error
    // return.
    if (digits.empty() || parseError != std::errc() || end != digits.data() + digits.size() ||
        prefix > size * 8) {
      return notNetwork;
    }
  }
  for (size_t bit = prefix; bit < size * 8; ++bit) {
    bytes[bit / 8] &= static_cast<unsigned char>(~(0x80 >> (bit % 8)));
  }
  if (address.is_v4()) {
    network.base = asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]});
  } else {
    network.base = asio::ip::address_v6(bytes);
  }
  network.prefix = prefix;
  return {};
}

bool anyContains(const std::vector<Network>& networks, const asio::ip::address& address) {
  for (const Network& network : networks) {
    if (network.contains(address)) return true;
  }
  return false;
}

}  // namespace quorvelin::proxy
