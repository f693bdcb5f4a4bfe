/*
 * Checks that worker event loops already hold their descriptors once started, and that a loop
 * survives handlers that throw. The first test compares descriptor counts around creating sockets
 * and timers; the second queues its handlers up front, runs the loop and compares the exact
 * warnings.
 */
#include "tunnel/workers.h"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <filesystem>
#include <iterator>
#include <stdexcept>

#include "base/options.h"
#include "support/captured_stderr.h"

namespace quorvelin {
namespace {

// The iterator's own descriptor on the directory is counted too, in each call alike, so it cancels
// out when two counts are compared.
size_t openDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

TEST(WorkersTest, StartedLoopsOpenNoDescriptorForTheirFirstSocketOrTimer) {
  // Its threads run until the process ends.
  static Workers* const workers = new Workers(2);
  ASSERT_FALSE(workers->start());
  // Counted after start(), so whatever the loops open while starting is part of the baseline.
  const size_t before = openDescriptors();
  for (size_t index = 0; index < workers->size(); ++index) {
    asio::ip::tcp::socket socket(workers->at(index));
    asio::steady_timer timer(workers->at(index));
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST(WorkersTest, LoopReportsEachFailedHandlerAndRunsTheRest) {
  const bool savedMono = optMono;
  optMono = true;
  asio::io_context context;
  int handled = 0;
  asio::post(context, [] { throw std::runtime_error("no room left"); });
  asio::post(context, [&] { ++handled; });
  // An int has no what() to print, so the expected text falls back to "unknown exception".
  asio::post(context, [] { throw 42; });
  asio::post(context, [&] { ++handled; });
  CapturedStderr captured;
  serveLoop(context, 3);
  optMono = savedMono;
  EXPECT_EQ(handled, 2);
  EXPECT_EQ(captured.text(),
            "WARNING: Failed to handle an event on worker 3.\n"
            "         Error: no room left.\n"
            "WARNING: Failed to handle an event on worker 3.\n"
            "         Error: unknown exception.\n");
}

}  // namespace
}  // namespace quorvelin
