#include "tunnel/resolver.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "net/as_tuple.h"
#include "support/temp_dir.h"

namespace quorvelin {
namespace {

using Addresses = std::vector<asio::ip::address>;

Error lookupOnFreshLoop(const std::string& host, Addresses& addresses) {
  asio::io_context loop;
  Error result;
  asio::co_spawn(
      loop, [&]() -> asio::awaitable<void> { result = co_await lookupHost(host, addresses); },
      asio::detached);
  loop.run();
  return result;
}

std::vector<std::string> texts(const Addresses& addresses) {
  std::vector<std::string> result;
  for (const asio::ip::address& address : addresses) result.push_back(address.to_string());
  return result;
}

TEST(Resolver, AddressesStandForThemselves) {
  for (const std::string address : {"127.0.0.1", "::1", "fe80::1%lo"}) {
    SCOPED_TRACE(address);
    Addresses addresses;
    ASSERT_FALSE(lookupOnFreshLoop(address, addresses));
    EXPECT_EQ(texts(addresses), std::vector<std::string>{address});
  }
}

// Also on a machine whose /etc/hosts is missing or says nothing of localhost.
TEST(Resolver, LocalhostNamesAreLoopbackOnly) {
  for (const std::string name : {"localhost", "LocalHost.", "db.localhost"}) {
    SCOPED_TRACE(name);
    Addresses addresses;
    ASSERT_FALSE(lookupOnFreshLoop(name, addresses));
    EXPECT_EQ(addresses.front(), asio::ip::make_address("127.0.0.1"));
    for (const asio::ip::address& address : addresses) EXPECT_TRUE(address.is_loopback());
  }
}

TEST(Resolver, NameWithNulIsRefusedBeforeAnyLookup) {
  Addresses addresses;
  EXPECT_EQ(lookupOnFreshLoop(std::string("localhost\0.evil", 15), addresses).text(),
            "Misformatted domain name");
  EXPECT_TRUE(addresses.empty());
}

TEST(Resolver, TimingFromTheOptionsLines) {
  struct Case {
    std::string config;
    int timeoutSeconds;
    int attempts;
  };
  const Case cases[] = {
      {"nameserver 127.0.0.1\n", 5, 2},
      {"options timeout:1 attempts:3\n", 1, 3},
      {"options\trotate  timeout:7\noptions attempts:4", 7, 4},
      {"options timeout:1\noptions timeout:2\n", 2, 2},
      {"options timeout:600 attempts:9\n", 30, 5},
      {"options timeout:0 attempts:-1\n", 1, 1},
      {"# options timeout:1\n options timeout:1\noptionstimeout:1\nsearch timeout:1\n", 5, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    const ResolverTiming timing = resolverTiming(c.config);
    EXPECT_EQ(timing.timeoutSeconds, c.timeoutSeconds);
    EXPECT_EQ(timing.attempts, c.attempts);
  }
}

// ---- against a DNS server of the test ----

// The name asked in a DNS query, and where its question ends.
std::string questionName(const unsigned char* packet, size_t size, size_t& end) {
  std::string name;
  size_t at = 12;
  while (at < size && packet[at] != 0) {
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(packet + at + 1), packet[at]);
    at += 1 + packet[at];
  }
  end = at + 5;  // the root label, type and class
  return name;
}

// Answers quick.test with 127.0.0.1 (and no IPv6 address); every other query stays unanswered.
asio::awaitable<void> answerQuickOnly(asio::ip::udp::socket& socket) {
  std::array<unsigned char, 512> packet{};
  for (;;) {
    asio::ip::udp::endpoint peer;
    auto [ec, size] = co_await socket.async_receive_from(asio::buffer(packet), peer, kAsTuple);
    if (ec) co_return;
    size_t end = 0;
    if (questionName(packet.data(), size, end) != "quick.test" || end > size) continue;
    const bool typeA = packet[end - 4] == 0 && packet[end - 3] == 1;
    std::vector<unsigned char> reply(packet.begin(), packet.begin() + static_cast<long>(end));
    reply[2] = static_cast<unsigned char>(0x84 | (packet[2] & 1));  // an authoritative response
    reply[3] = 0x80;
    const unsigned char answers = typeA ? 1 : 0;
    const unsigned char counts[8] = {0, 1, 0, answers, 0, 0, 0, 0};
    std::copy(std::begin(counts), std::end(counts), reply.begin() + 4);
    if (typeA) {
      const unsigned char answer[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
      reply.insert(reply.end(), std::begin(answer), std::end(answer));
    }
    co_await socket.async_send_to(asio::buffer(reply), peer, kAsTuple);
  }
}

// A loopback address of its own on port 53, away from other tests' servers.
bool bindDnsSocket(asio::ip::udp::socket& socket) {
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    const asio::ip::address_v4 address({127, static_cast<unsigned char>(1 + random() % 254),
                                        static_cast<unsigned char>(random() % 256),
                                        static_cast<unsigned char>(1 + random() % 254)});
    std::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    if (!ec) socket.bind({address, 53}, ec);
    if (!ec) return true;
    socket.close(ec);
  }
  return false;
}

// This process gets a mount namespace of its own in which the file is /etc/resolv.conf.
bool useResolverConfig(const std::string& config) {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount(config.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
}

// Tried in a child the way the test does it: a chroot, for one, has no mount at its root to make
// private.
bool privateMountsPossible(const std::string& config) {
  writeFile(config, "");
  const pid_t child = ::fork();
  if (child == 0) ::_exit(useResolverConfig(config) ? 0 : 1);
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

asio::awaitable<void> lookUpBesideUnanswered(std::string& report, bool& unansweredEnded) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(
      executor,
      [&]() -> asio::awaitable<void> {
        Addresses never;
        co_await lookupHost("held.test", never);
        unansweredEnded = true;
      },
      asio::detached);
  Addresses quick;
  const Error quickError = co_await lookupHost("quick.test", quick);
  report += "quick: " + (quickError ? quickError.text() : texts(quick).front()) + "\n";
  // The caller gives up on the next one: it returns with the time limit, not with c-ares.
  asio::steady_timer limit(executor, std::chrono::milliseconds(100));
  Addresses held;
  const auto raced = co_await (lookupHost("held.test", held) || limit.async_wait(kAsTuple));
  report += raced.index() == 1 ? "held: given up\n" : "held: ended by c-ares\n";
}

// In a child process: lookups against the test's server, then the event loop goes away with
// unanswered queries and open c-ares sockets. c-ares gives up on a query after 5 s, long after
// the caller's 100 ms, so a lookup that its caller cannot give up on shows, as the unanswered
// one ending too, instead of hanging the test.
[[noreturn]] void runAgainstServer(const std::string& config) {
  std::string report;
  bool unansweredEnded = false;
  {
    asio::io_context loop;
    asio::ip::udp::socket server(loop);
    if (!bindDnsSocket(server)) std::exit(3);
    writeFile(config, "nameserver " + server.local_endpoint().address().to_string() +
                          "\noptions timeout:5 attempts:1\n");
    if (!useResolverConfig(config)) std::exit(4);
    asio::co_spawn(loop, answerQuickOnly(server), asio::detached);
    asio::co_spawn(loop, lookUpBesideUnanswered(report, unansweredEnded),
                   [&](std::exception_ptr) { loop.stop(); });
    loop.run();
  }
  report += unansweredEnded ? "unanswered: ended\n" : "unanswered: still waiting\n";
  std::fputs(report.c_str(), stderr);
  std::exit(0);
}

class ResolverServerTest : public PrivateDirTest {
 protected:
  ResolverServerTest() : PrivateDirTest("resolver-") {}
};

TEST_F(ResolverServerTest, LookupsRunBesideAnUnansweredOneAndGivingUpReturnsAtOnce) {
  if (::geteuid() != 0 || !privateMountsPossible(at("resolv.conf"))) {
    GTEST_SKIP() << "a private /etc/resolv.conf needs root and mount namespaces";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runAgainstServer(at("resolv.conf")), testing::ExitedWithCode(0),
              "^quick: 127\\.0\\.0\\.1\nheld: given up\nunanswered: still waiting\n$");
}

}  // namespace
}  // namespace quorvelin
