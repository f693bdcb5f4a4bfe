#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvelin {

// "host:port", with the host in brackets when it holds a colon anywhere.
std::string joinHostPort(std::string_view host, int64_t port);

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

// Splits an address text made by joinHostPort back into a host and a TCP port; a text that no
// listen or dial could use (a bracketed host in brackets, a port outside 0-65535) is an error
// naming the address.
Error splitHostPort(std::string_view address, HostPort& result);

}  // namespace quorvelin
