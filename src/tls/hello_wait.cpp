#include "tls/hello_wait.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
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

// While raised, the socket reports itself readable only once this much is queued (or at its
// end), so that a wait for the rest of a hello does not wake for every segment of it. Most
// hellos come whole in the first segment, and never raise it.
class LowWater {
 public:
  explicit LowWater(asio::ip::tcp::socket& socket) : socket_(socket) {}
  ~LowWater() {
    if (raised_) set(1);
  }
  LowWater(const LowWater&) = delete;
  LowWater& operator=(const LowWater&) = delete;

  void raise(size_t bytes) {
    raised_ = true;
    set(static_cast<int>(bytes));
  }

 private:
  void set(int bytes) {
    // Asked afresh: closed meanwhile, the socket has no descriptor of its own any more.
    if (socket_.is_open()) {
      (void)::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
    }
  }

  asio::ip::tcp::socket& socket_;
  bool raised_ = false;
};

size_t queuedBytes(int fd) {
  int queued = 0;
  if (::ioctl(fd, FIONREAD, &queued) != 0 || queued < 0) return 0;
  return static_cast<size_t>(queued);
}

}  // namespace

// Each wait wakes once `wanted` bytes are queued, or at the stream's end, a failure or a
// spurious wake-up: a wait that woke short of what it wanted leaves the rest to the library.
asio::awaitable<Error> awaitClientHello(asio::ip::tcp::socket& socket) {
  LowWater lowWater(socket);
  std::array<unsigned char, kRecordHeader + kHandshakeHeader> head{};
  for (size_t wanted = 1;;) {
    auto [waitError] = co_await socket.async_wait(asio::socket_base::wait_read, kAsTuple);
    if (waitError) co_return Error("tls: " + errorReason(waitError));
    if (!socket.is_open()) co_return Error("tls: connection closed during handshake");
    const int fd = socket.native_handle();
    const ssize_t seen = ::recv(fd, head.data(), head.size(), MSG_PEEK);
    if (seen <= 0 || head[0] != kHandshakeRecord) co_return Error();  // the library's to tell
    if (static_cast<size_t>(seen) < head.size()) {
      if (wanted >= head.size()) co_return Error();
      wanted = head.size();
      lowWater.raise(wanted);
      continue;
    }
    if (head[kRecordHeader] != kClientHelloMessage) co_return Error();
    const size_t helloLength = (size_t{head[6]} << 16) | (size_t{head[7]} << 8) | size_t{head[8]};
    if (helloLength > kLongestClientHello) {
      co_return Error(
          Sprintf("tls: a client hello of %d bytes, more than the %d taken",
                  {static_cast<int64_t>(helloLength), static_cast<int64_t>(kLongestClientHello)}));
    }
    // Whole in one record; a hello split over several records has a few record headers more.
    const size_t whole = kRecordHeader + kHandshakeHeader + helloLength;
    if (queuedBytes(fd) >= whole || wanted >= whole) co_return Error();
    wanted = whole;
    lowWater.raise(wanted);
  }
}

}  // namespace quorvelin
