#include "tunnel/client_deadline.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>

namespace quorvelin {
namespace {

using Clock = ClientDeadline::Clock;
using std::chrono::milliseconds;

// Which of two things a stage closes, as the stages close the socket, then the TLS connection.
struct Closed {
  int socket = 0;
  int connection = 0;
};

TEST(ClientDeadlineTest, ThePassingLimitClosesWhatTheCurrentStageNamesOnce) {
  asio::io_context io;
  Closed closed;
  ClientDeadline deadline(io.get_executor());
  deadline.until(Clock::now() + milliseconds(20), [&] { ++closed.socket; });
  deadline.then([&] { ++closed.connection; });
  io.run_for(milliseconds(500));
  EXPECT_TRUE(deadline.passed());
  EXPECT_EQ(closed.socket, 0);
  EXPECT_EQ(closed.connection, 1);
}

TEST(ClientDeadlineTest, AStageThatEndsInTimeClosesNothingLater) {
  asio::io_context io;
  Closed closed;
  ClientDeadline deadline(io.get_executor());
  deadline.until(Clock::now() + milliseconds(20), [&] { ++closed.socket; });
  deadline.over();
  // A stage that changes its mind about what to close after it ended changes nothing.
  deadline.then([&] { ++closed.connection; });
  io.run_for(milliseconds(100));
  EXPECT_FALSE(deadline.passed());
  EXPECT_EQ(closed.socket + closed.connection, 0);
}

// The first stage's limit has already run out when the next stage starts with a later one: the
// earlier limit must close nothing of the new stage.
TEST(ClientDeadlineTest, AnEarlierStagesLimitClosesNothingOfTheNext) {
  asio::io_context io;
  Closed closed;
  ClientDeadline deadline(io.get_executor());
  deadline.until(Clock::now() - milliseconds(1), [&] { ++closed.socket; });
  deadline.until(Clock::now() + std::chrono::hours(1), [&] { ++closed.connection; });
  io.run_for(milliseconds(100));
  EXPECT_FALSE(deadline.passed());
  EXPECT_EQ(closed.socket + closed.connection, 0);
}

TEST(ClientDeadlineTest, NoLimitNoTimerNoClose) {
  asio::io_context io;
  Closed closed;
  ClientDeadline deadline(io.get_executor());
  deadline.until(std::nullopt, [&] { ++closed.socket; });
  deadline.then([&] { ++closed.connection; });
  EXPECT_EQ(io.run_for(milliseconds(50)), 0u);
  EXPECT_FALSE(deadline.passed());
  EXPECT_EQ(closed.socket + closed.connection, 0);
}

}  // namespace
}  // namespace quorvelin
