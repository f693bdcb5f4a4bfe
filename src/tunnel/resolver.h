#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <string>
#include <vector>

#include "base/error.h"

namespace quorvelin {

// The addresses of a host, looked up on the calling coroutine's event loop as the system's
// configuration says (/etc/hosts, /etc/resolv.conf, read again when it changes); an IP address
// stands for itself. Lookups of one event loop run side by side, and a lookup whose coroutine is
// cancelled returns at once. The error text is the lookup's reason alone, for the caller to frame.
asio::awaitable<Error> lookupHost(const std::string& host,
                                  std::vector<asio::ip::address>& addresses);

}  // namespace quorvelin
