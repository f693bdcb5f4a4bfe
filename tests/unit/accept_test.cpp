#include "net/accept.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "net/readiness.h"

namespace quorvelin {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

struct Listener {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::vector<tcp::socket> clients;

  // Left blocking, as a listener opened or adopted is: the accept must not block the worker. A
  // receive time limit keeps a blocking accept from hanging the test.
  Listener() {
    const timeval limit{1, 0};
    ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  void connectClient() {
    clients.emplace_back(io);
    clients.back().connect(acceptor.local_endpoint());
  }
};

#if QUORVELIN_ASIO_INTERNALS
// The events the event loop's epoll instance has the descriptor registered for, from the
// kernel's own account of it; 0 where it is not registered.
uint32_t registeredEvents(asio::io_context& io, int descriptor) {
  const int loop = epollDescriptor(asio::use_service<asio::detail::reactor>(io));
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(loop));
  std::string line;
  while (std::getline(info, line)) {
    int target = -1;
    unsigned events = 0;
    if (std::sscanf(line.c_str(), "tfd: %d events: %x", &target, &events) == 2 &&
        target == descriptor) {
      return events;
    }
  }
  return 0;
}
#endif

class AcceptRegistrationTest : public testing::TestWithParam<bool> {};

// Clients queued before the first accept are each taken, and so is one that comes while the
// accept waits on an empty queue: the wait after the queue ran dry ends with the next client.
// Every socket comes non-blocking and closed on exec, and where the build reaches Asio's record
// Asio knows it is non-blocking; the listener has become non-blocking. The same holds where a
// new connection wakes one worker, which needs Asio's registration at hand.
TEST_P(AcceptRegistrationTest, TakesEveryQueuedClientThenWaitsForTheNext) {
  Listener listener;
  const bool wakesOne = GetParam();
  if (wakesOne) {
#if QUORVELIN_ASIO_INTERNALS
    ASSERT_FALSE(wakeOneWorker(listener.acceptor));
    EXPECT_NE(registeredEvents(listener.io, listener.acceptor.native_handle()) & EPOLLEXCLUSIVE,
              0u);
#else
    EXPECT_EQ(wakeOneWorker(listener.acceptor), std::errc::not_supported);
#endif
  }
  for (int i = 0; i < 3; ++i) listener.connectClient();
  std::vector<tcp::socket> accepted;
  std::error_code failure;
  asio::co_spawn(
      listener.io,
      [&]() -> asio::awaitable<void> {
        while (accepted.size() < 4) {
          Accepted next = co_await acceptNext(listener.acceptor);
          if (next.error) {
            failure = next.error;
            co_return;
          }
          // Only the fourth came after a wait.
          EXPECT_EQ(next.waited, accepted.size() == 3);
          accepted.push_back(std::move(next.socket));
          if (accepted.size() == 3) {
            // Only after the accept has found the queue empty and waits.
            asio::post(listener.io, [&] { listener.connectClient(); });
          }
        }
      },
      asio::detached);
  listener.io.run_for(5s);
  EXPECT_FALSE(failure) << failure.message();
  ASSERT_EQ(accepted.size(), 4u);
  EXPECT_NE(::fcntl(listener.acceptor.native_handle(), F_GETFL) & O_NONBLOCK, 0);
  for (tcp::socket& socket : accepted) {
    EXPECT_NE(::fcntl(socket.native_handle(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(socket.native_handle(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(socket.non_blocking(), kReachesAsioInternals);
  }
#if QUORVELIN_ASIO_INTERNALS
  // Nothing Asio did while accepting changed the registration.
  EXPECT_EQ(registeredEvents(listener.io, listener.acceptor.native_handle()) & EPOLLEXCLUSIVE,
            wakesOne ? EPOLLEXCLUSIVE : 0u);
#endif
}

INSTANTIATE_TEST_SUITE_P(WakingEveryWorkerOrOne, AcceptRegistrationTest, testing::Bool());

// Closing the listener ends a waiting accept; cancelling its wait while the listener stays open,
// as another worker passing a turn on does, makes it look at the queue again and wait on.
TEST(AcceptTest, ClosingEndsAWaitingAcceptAndCancellingMakesItLookAgain) {
  for (const bool closes : {true, false}) {
    SCOPED_TRACE(closes ? "closed" : "cancelled");
    Listener listener;
    std::optional<Accepted> outcome;
    asio::co_spawn(
        listener.io,
        [&]() -> asio::awaitable<void> { outcome.emplace(co_await acceptNext(listener.acceptor)); },
        asio::detached);
    asio::steady_timer soon(listener.io, 50ms);
    soon.async_wait([&](std::error_code) {
      if (closes) return listener.acceptor.close();
      listener.acceptor.cancel();
      asio::post(listener.io, [&] {
        EXPECT_FALSE(outcome) << "the cancelled accept ended";
        listener.connectClient();
      });
    });
    listener.io.run_for(5s);
    ASSERT_TRUE(outcome);
    if (closes) {
      EXPECT_EQ(outcome->error, asio::error::operation_aborted);
    } else {
      EXPECT_FALSE(outcome->error) << outcome->error.message();
      EXPECT_TRUE(outcome->socket.is_open());
      EXPECT_TRUE(outcome->waited);
    }
  }
}

}  // namespace
}  // namespace quorvelin
