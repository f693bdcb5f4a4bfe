/*
 * Turns a configuration into listening descriptors, each kept in a slot with its key or the text
 * of its error, and later wraps such a descriptor in an acceptor. openListeners lists the targets
 * and runs openInOrder to its end on a private event loop, which takes a socket from kept where
 * the key matches and calls listenTcp otherwise. A target that fails does not stop the rest: its
 * slot carries the error until adoptListener returns it.
 */
#include "tunnel/listeners.h"

#include <sys/socket.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

#include "net/address.h"
#include "net/tcp_connection.h"
#include "tunnel/resolver.h"

namespace quorvelin {

using asio::ip::tcp;

std::string listenKey(const Tunnel& tunnel) {
  return joinHostPort(tunnel.Listen.Addr, tunnel.Listen.Port);
}

asio::awaitable<Error> listenTcp(const std::string& address, tcp::acceptor& acceptor) {
  const auto fail = [&](std::string_view step, const std::error_code& ec) {
    return Error("listen tcp " + address + ": " + std::string(step) + errorReason(ec));
  };
  HostPort target;
  if (Error err = splitHostPort(address, target)) co_return Error("listen tcp: " + err.text());

  tcp::endpoint endpoint;
  if (target.host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), target.port);
  } else {
    std::vector<asio::ip::address> addresses;
    if (Error err = co_await lookupHost(target.host, addresses)) {
      co_return Error("listen tcp: lookup " + target.host + ": " + err.text());
    }
    // Like most servers, prefer an IPv4 address of a name that has both.
    const auto ipv4 = std::find_if(addresses.begin(), addresses.end(),
                                   [](const asio::ip::address& entry) { return entry.is_v4(); });
    endpoint = tcp::endpoint(ipv4 != addresses.end() ? *ipv4 : addresses.front(), target.port);
  }

  std::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // The retry is for an empty host alone; a configured host has a fixed address, which a socket of
  // the other family could not bind.
  if (ec && target.host.empty()) {
    endpoint = tcp::endpoint(tcp::v4(), target.port);  // a system without IPv6
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) co_return fail("socket: ", ec);
  // An empty host serves IPv4 and IPv6 clients alike on one socket.
  if (endpoint.protocol() == tcp::v6())
    acceptor.set_option(asio::ip::v6_only(!target.host.empty()), ec);
  // Has to come before bind, which otherwise can refuse the port while connections of an earlier
  // process linger in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  tuneListener(acceptor);
  acceptor.bind(endpoint, ec);
  if (ec) co_return fail("bind: ", ec);
  acceptor.listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) co_return fail("listen: ", ec);
  co_return Error();
}

namespace {

struct ListenTarget {
  std::string key;
  std::string address;
};

// The tunnels' addresses in list order, then the metrics endpoint's.
std::vector<ListenTarget> listenTargets(const Config& config) {
  std::vector<ListenTarget> targets;
  for (const Tunnel& tunnel : config.Tunnels)
    targets.push_back({listenKey(tunnel), listenKey(tunnel)});
  if (servesMetrics(config)) {
    targets.push_back({metricsListenerKey(config.Metrics.value), config.Metrics.value});
  }
  return targets;
}

asio::awaitable<void> openInOrder(std::vector<ListenTarget> targets,
                                  std::vector<ListenerSlot>& kept,
                                  std::vector<ListenerSlot>& slots) {
  for (const ListenTarget& target : targets) {
    ListenerSlot slot{target.key, OwnedFd(), {}};
    // A kept slot without a descriptor never matches, so its target is opened afresh.
    const auto inherited = std::find_if(kept.begin(), kept.end(), [&](const ListenerSlot& old) {
      return old.fd && old.key == slot.key;
    });
    if (inherited != kept.end()) {
      slot.fd = std::move(inherited->fd);
    } else {
      tcp::acceptor acceptor(co_await asio::this_coro::executor);
      if (Error err = co_await listenTcp(target.address, acceptor)) {
        slot.error = err.text();
      } else {
        // Releasing takes the descriptor from the acceptor, whose destructor would otherwise close
        // it at the end of this block.
        slot.fd = OwnedFd(acceptor.release());
      }
    }
    slots.push_back(std::move(slot));
  }
}

std::vector<ListenerSlot> openTargets(std::vector<ListenTarget> targets,
                                      std::vector<ListenerSlot> kept) {
  std::vector<ListenerSlot> slots;
  asio::io_context lookups(1);
  // The coroutine holds kept and slots by reference; both outlive it because run returns only once
  // it has finished.
  asio::co_spawn(lookups, openInOrder(std::move(targets), kept, slots), asio::detached);
  lookups.run();
  return slots;
}

}  // namespace

Error adoptListener(ListenerSlot opened, tcp::acceptor& acceptor) {
  if (!opened.fd) return Error(opened.error);
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  // The key does not tell the family, since an empty host may have ended up on IPv4, so the socket
  // itself is asked.
  if (::getsockname(opened.fd.get(), reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    return Error::fromErrno(errno, "getsockname", opened.key);
  }
  std::error_code ec;
  acceptor.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), opened.fd.get(), ec);
  if (ec) return Error("listen tcp " + opened.key + ": " + errorReason(ec));
  // Given up only after assign succeeded: until then the slot closes the descriptor on an error
  // return, and from here on the acceptor alone does.
  opened.fd.release();
  return {};
}

// A metrics setting that is present but empty counts as off.
bool servesMetrics(const Config& config) {
  return config.Metrics.present && !config.Metrics.value.empty();
}

std::string metricsListenerKey(const std::string& address) {
  return std::string(kMetricsPrefix) + address;
}

std::vector<ListenerSlot> openListeners(const Config& config, std::vector<ListenerSlot> kept) {
  return openTargets(listenTargets(config), std::move(kept));
}

// front is valid because one target yields exactly one slot, opened or failed.
ListenerSlot openMetricsListener(const Config& config) {
  return std::move(
      openTargets({{metricsListenerKey(config.Metrics.value), config.Metrics.value}}, {}).front());
}

}  // namespace quorvelin
