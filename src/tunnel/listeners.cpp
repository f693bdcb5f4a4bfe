#include "tunnel/listeners.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tunnel/address.h"
#include "tunnel/connection.h"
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
  if (ec && target.host.empty()) {
    endpoint = tcp::endpoint(tcp::v4(), target.port);  // a system without IPv6
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) co_return fail("socket: ", ec);
  // An empty host serves IPv4 and IPv6 clients alike on one socket.
  if (endpoint.protocol() == tcp::v6())
    acceptor.set_option(asio::ip::v6_only(!target.host.empty()), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  tuneListener(acceptor);
  acceptor.bind(endpoint, ec);
  if (ec) co_return fail("bind: ", ec);
  acceptor.listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) co_return fail("listen: ", ec);
  co_return Error();
}

namespace {

asio::awaitable<void> openInOrder(const Config& config, std::vector<ListenerSlot>& kept,
                                  std::vector<ListenerSlot>& slots) {
  for (const Tunnel& tunnel : config.Tunnels) {
    ListenerSlot slot{listenKey(tunnel), OwnedFd(), {}};
    const auto inherited = std::find_if(kept.begin(), kept.end(), [&](const ListenerSlot& old) {
      return old.fd && old.key == slot.key;
    });
    if (inherited != kept.end()) {
      slot.fd = std::move(inherited->fd);
    } else {
      tcp::acceptor acceptor(co_await asio::this_coro::executor);
      if (Error err = co_await listenTcp(slot.key, acceptor)) {
        slot.error = err.text();
      } else {
        slot.fd = OwnedFd(acceptor.release());
      }
    }
    slots.push_back(std::move(slot));
  }
}

}  // namespace

std::vector<ListenerSlot> openListeners(const Config& config, std::vector<ListenerSlot> kept) {
  std::vector<ListenerSlot> slots;
  asio::io_context lookups(1);
  asio::co_spawn(lookups, openInOrder(config, kept, slots), asio::detached);
  lookups.run();
  return slots;
}

}  // namespace quorvelin
