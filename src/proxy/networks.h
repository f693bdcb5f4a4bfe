#pragma once

#include <asio/ip/address.hpp>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvelin::proxy {

// The address as a client's: IPv4 for an IPv4 address mapped into IPv6, as a socket open to
// both families shows an IPv4 client, and IPv6 without the scope, which names a local interface.
asio::ip::address unmapped(const asio::ip::address& address);

// An address block such as "10.0.0.0/8" or "2001:db8::/32"; a bare address is a block of one.
struct Network {
  asio::ip::address base;  // with the bits past the prefix cleared
  unsigned prefix = 0;

  bool contains(const asio::ip::address& address) const;
};

// Reads "<address>" or "<address>/<prefix length>"; bits set past the prefix are cleared, as the
// block is meant. The error says what the text is not.
Error parseNetwork(std::string_view text, Network& network);

// Whether any of the blocks holds the address; an IPv4 address mapped into IPv6, as a socket
// open to both families shows an IPv4 client, counts as the IPv4 address.
bool anyContains(const std::vector<Network>& networks, const asio::ip::address& address);

}  // namespace quorvelin::proxy
