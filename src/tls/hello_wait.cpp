#include "tls/hello_wait.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>

#include "base/format.h"
#include "net/as_tuple.h"

namespace quorvelin {

namespace {

constexpr size_t kRecordHeader = 5;
constexpr size_t kHandshakeHeader = 4;
constexpr unsigned char kHandshakeRecord = 22;
constexpr unsigned char kClientHelloMessage = 1;

// The socket reports itself readable only once this much is queued (or at its end), so that a
// wait for the rest of a hello does not wake for every segment of it.
void wakeAt(int fd, size_t bytes) {
  const int lowWater = static_cast<int>(bytes);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater);
}

size_t queuedBytes(int fd) {
  int queued = 0;
  if (::ioctl(fd, FIONREAD, &queued) != 0 || queued < 0) return 0;
  return static_cast<size_t>(queued);
}

// Each wait wakes once enough is queued or at the stream's end, a failure or a spurious wake-up:
// whatever the wait found, the library then reads on from there.
asio::awaitable<Error> untilHelloQueued(asio::ip::tcp::socket& socket) {
  const int fd = socket.native_handle();
  std::array<unsigned char, kRecordHeader + kHandshakeHeader> head{};
  wakeAt(fd, head.size());
  auto [waitError] = co_await socket.async_wait(asio::socket_base::wait_read, kAsTuple);
  if (waitError) co_return Error("tls: " + errorReason(waitError));
  const ssize_t seen = ::recv(fd, head.data(), head.size(), MSG_PEEK);
  if (seen < static_cast<ssize_t>(head.size()) || head[0] != kHandshakeRecord ||
      head[kRecordHeader] != kClientHelloMessage) {
    co_return Error();  // no hello, or no more: the library tells what is wrong
  }
  const size_t helloLength = (size_t{head[6]} << 16) | (size_t{head[7]} << 8) | size_t{head[8]};
  if (helloLength > kLongestClientHello) {
    co_return Error(
        Sprintf("tls: a client hello of %d bytes, more than the %d taken",
                {static_cast<int64_t>(helloLength), static_cast<int64_t>(kLongestClientHello)}));
  }
  // Whole in one record; a hello split over several records has a few record headers more.
  const size_t whole = kRecordHeader + kHandshakeHeader + helloLength;
  if (queuedBytes(fd) >= whole) co_return Error();
  wakeAt(fd, whole);
  auto [restError] = co_await socket.async_wait(asio::socket_base::wait_read, kAsTuple);
  if (restError) co_return Error("tls: " + errorReason(restError));
  co_return Error();
}

}  // namespace

asio::awaitable<Error> awaitClientHello(
    asio::ip::tcp::socket& socket, std::optional<std::chrono::steady_clock::time_point> deadline,
    bool& timedOut) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor,
                           deadline.value_or(std::chrono::steady_clock::time_point::max()));
  auto outcome = co_await (untilHelloQueued(socket) || limit.async_wait(kAsTuple));
  wakeAt(socket.native_handle(), 1);
  timedOut = outcome.index() == 1;
  if (timedOut) co_return Error("tls: handshake timed out");
  co_return std::get<0>(std::move(outcome));
}

}  // namespace quorvelin
