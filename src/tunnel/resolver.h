#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvelin {

// The addresses of a host, looked up on the calling coroutine's event loop as the system's
// configuration says (/etc/hosts, /etc/resolv.conf, read again when it changes); an IP address
// stands for itself. Lookups of one event loop run side by side, and a lookup whose coroutine is
// cancelled returns at once. The error text is the lookup's reason alone, for the caller to frame.
asio::awaitable<Error> lookupHost(const std::string& host,
                                  std::vector<asio::ip::address>& addresses);

// How long a DNS server is waited for and how often it is asked, from the "options" lines of a
// resolv.conf text as the system's resolver reads them ("timeout:N", at most 30 seconds, default
// 5; "attempts:N", at most 5, default 2). c-ares 1.18 knows only its own names for these.
struct ResolverTiming {
  int timeoutSeconds = 5;
  int attempts = 2;
};
ResolverTiming resolverTiming(std::string_view config);

}  // namespace quorvelin
