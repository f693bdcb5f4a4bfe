#include "net/readiness.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace quorvelin {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// A connected pair on loopback, the near end non-blocking as the relays keep theirs.
struct Pair {
  asio::io_context io;
  tcp::socket near{io};
  tcp::socket far{io};

  Pair() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    far.connect(acceptor.local_endpoint());
    near = acceptor.accept();
    near.non_blocking(true);
  }

  // Reads until the kernel has nothing, as a caller of the wait must have done.
  void drainNear() {
    char buffer[256];
    std::error_code ec;
    while (!ec) near.read_some(asio::buffer(buffer), ec);
    ASSERT_EQ(ec, asio::error::would_block);
  }

  // Starts a wait for the near end, whose outcome comes into `outcome`.
  void startWait(bool justFound) {
    outcome.reset();
    nextReadiness(near, asio::socket_base::wait_read, justFound,
                  [this](std::error_code ec) { outcome = ec; });
  }

  std::optional<std::error_code> outcome;
};

// The outcome of one wait, run for at most `limit`.
std::optional<std::error_code> waitFor(Pair& pair, bool justFound,
                                       std::chrono::milliseconds limit) {
  pair.startWait(justFound);
  pair.io.restart();
  pair.io.run_for(limit);
  return pair.outcome;
}

// Each wait runs both ways: kept registration where the caller has just found the socket empty,
// on the Asio versions that allow it, and Asio's public wait, which every other build takes.
constexpr bool kBothWays[] = {true, false};

TEST(ReadinessTest, AWaitAfterAnEmptyReadEndsWithTheNextBytesOnly) {
  for (const bool justFound : kBothWays) {
    SCOPED_TRACE(justFound);
    Pair pair;
    pair.drainNear();
    EXPECT_FALSE(waitFor(pair, justFound, 100ms)) << "ended with nothing to read";
    asio::write(pair.far, asio::buffer("x", 1));
    pair.io.restart();
    pair.io.run_for(2s);
    EXPECT_EQ(pair.outcome, std::error_code());
  }
}

TEST(ReadinessTest, TheEndOfStreamAndAResetEndTheWait) {
  for (const bool justFound : kBothWays) {
    for (const bool reset : {false, true}) {
      SCOPED_TRACE(std::string(reset ? "reset" : "end of stream") + (justFound ? ", found" : ""));
      Pair pair;
      pair.drainNear();
      if (reset) pair.far.set_option(asio::socket_base::linger(true, 0));
      pair.far.close();
      EXPECT_EQ(waitFor(pair, justFound, 2s), std::error_code());
    }
  }
}

// Debian 12's Asio 1.22 and Debian 13's 1.30 on epoll keep a socket's registration between waits.
TEST(ReadinessTest, TheReleasesAsioKeepsTheRegistration) {
#if defined(QUORVELIN_ASIO_PUBLIC_ONLY)
  GTEST_SKIP() << "built to wait through Asio's public API";
#endif
  if (ASIO_VERSION / 100 != 1022 && ASIO_VERSION / 100 != 1030) {
    GTEST_SKIP() << "Asio " << ASIO_VERSION << " waits through its public API";
  }
  EXPECT_TRUE(kReachesAsioInternals) << "Asio " << ASIO_VERSION << " without its epoll loop";
}

#if QUORVELIN_ASIO_INTERNALS
// Bytes whose readiness the loop reported while no wait was pending: a wait that does not say it
// looked since ends at once, one that did (and drained them) waits for more.
TEST(ReadinessTest, ReadinessReportedMeanwhileEndsAWaitThatDidNotLookSince) {
  Pair pair;
  pair.drainNear();
  // A wait that ends with the bytes leaves the loop to see the next ones come while none waits.
  asio::write(pair.far, asio::buffer("a", 1));
  ASSERT_EQ(waitFor(pair, true, 2s), std::error_code());
  asio::write(pair.far, asio::buffer("b", 1));
  asio::steady_timer settle(pair.io, 100ms);
  settle.async_wait([](std::error_code) {});
  pair.io.restart();
  pair.io.run();
  EXPECT_EQ(waitFor(pair, false, 2s), std::error_code());
  pair.drainNear();
  EXPECT_FALSE(waitFor(pair, true, 100ms));
}

#endif

TEST(ReadinessTest, CloseAndCancellationEndThePendingWait) {
  for (const bool justFound : kBothWays) {
    SCOPED_TRACE(justFound);
    {
      Pair pair;
      pair.drainNear();
      pair.startWait(justFound);
      asio::post(pair.io, [&] { pair.near.close(); });
      pair.io.run_for(2s);
      EXPECT_EQ(pair.outcome, asio::error::operation_aborted);
    }
    {
      Pair pair;
      pair.drainNear();
      asio::cancellation_signal cancel;
      std::optional<std::error_code> outcome;
      nextReadiness(
          pair.near, asio::socket_base::wait_read, justFound,
          asio::bind_cancellation_slot(cancel.slot(), [&](std::error_code ec) { outcome = ec; }));
      asio::post(pair.io, [&] { cancel.emit(asio::cancellation_type::terminal); });
      pair.io.run_for(2s);
      EXPECT_EQ(outcome, asio::error::operation_aborted);
    }
  }
}

// A wait still pending when the loop goes is dropped without its handler running.
TEST(ReadinessTest, APendingWaitIsDroppedWithTheLoop) {
  for (const bool justFound : kBothWays) {
    bool ran = false;
    {
      Pair pair;
      pair.drainNear();
      nextReadiness(pair.near, asio::socket_base::wait_read, justFound,
                    [&](std::error_code) { ran = true; });
      pair.io.run_for(50ms);
    }
    EXPECT_FALSE(ran) << justFound;
  }
}

}  // namespace
}  // namespace quorvelin
