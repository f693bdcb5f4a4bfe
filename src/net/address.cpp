/*
 * Builds a "host:port" text and takes one apart again, splitting at the last colon, so a host that
 * itself holds colons must come in brackets. The result is written only after every check has
 * passed, so a failed split leaves it as it was.
 */
#include "net/address.h"

#include <charconv>

namespace quorvelin {

std::string joinHostPort(std::string_view host, int64_t port) {
  std::string address;
  if (host.find(':') != std::string_view::npos) {
    address = "[" + std::string(host) + "]";
  } else {
    address = host;
  }
  return address + ":" + std::to_string(port);
}

namespace {

Error addressError(std::string_view address, std::string_view reason) {
  return Error("address " + std::string(address) + ": " + std::string(reason));
}

}  // namespace

Error splitHostPort(std::string_view address, HostPort& result) {
  const size_t lastColon = address.rfind(':');
  if (lastColon == std::string_view::npos) return addressError(address, "missing port in address");
  std::string_view host = address.substr(0, lastColon);
  const std::string_view port = address.substr(lastColon + 1);
  // "[" alone fails the closing check, so at least two characters remain and size() - 2 cannot
  // wrap.
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return addressError(address, "missing ']' in address");
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) {
      return addressError(address, "unexpected '[' in address");
    }
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return addressError(address, "unexpected '[' in address");
  } else if (host.find(':') != std::string_view::npos) {
    return addressError(address, "too many colons in address");
  }
  uint32_t number = 0;
  const auto [end, failure] = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars stops at the first non-digit: "80x" leaves end short of the text, while "70000"
  // fits the 32-bit number and is caught by the range check.
  if (port.empty() || failure != std::errc() || end != port.data() + port.size() ||
      number > 65535) {
    return addressError(address, "invalid port");
  }
  result.host = host;
  result.port = static_cast<uint16_t>(number);
  return {};
}

}  // namespace quorvelin
