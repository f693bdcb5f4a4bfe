#include "tunnel/proxy_accept.h"

#include <sys/socket.h>

#include <array>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

#include "base/console.h"
#include "base/format.h"
#include "base/options.h"
#include "net/as_tuple.h"

namespace quorvelin {

// Each round looks at what has arrived and takes what surely belongs to the header, so a client
// that sends it a byte at a time never makes the loop spin on data already seen.
asio::awaitable<Error> readProxyHeader(asio::ip::tcp::socket& socket, proxy::Scan& header) {
  std::array<char, proxy::kLongestV2> buffer{};
  size_t have = 0;
  for (;;) {
    auto [waitError] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, kAsTuple);
    if (waitError) co_return Error(errorReason(waitError));
    // Closed by the deadline after the wait had ended: its descriptor may be another's by now.
    if (!socket.is_open()) co_return Error("connection closed");
    const int fd = socket.native_handle();
    const ssize_t seen = ::recv(fd, buffer.data() + have, buffer.size() - have, MSG_PEEK);
    if (seen < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (seen < 0) co_return Error(systemReason(errno));
    if (seen == 0) {
      co_return Error(have == 0 ? "closed without a PROXY header"
                                : "closed within its PROXY header");
    }
    const proxy::Scan scan =
        proxy::scanHeader(std::string_view(buffer.data(), have + static_cast<size_t>(seen)));
    if (scan.state == proxy::Scan::State::invalid) co_return Error(scan.reason);
    // What was peeked is in the socket's queue: taking less of it cannot block or come short.
    const size_t take =
        scan.state == proxy::Scan::State::complete ? scan.length - have : static_cast<size_t>(seen);
    if (::recv(fd, buffer.data() + have, take, 0) != static_cast<ssize_t>(take)) {
      co_return Error(systemReason(errno));
    }
    have += take;
    if (scan.state == proxy::Scan::State::complete) {
      header = scan;
      co_return Error();
    }
  }
}

void RefusalWarnings::refused(const std::string& client, const std::string& reason) {
  const auto now = std::chrono::steady_clock::now();
  const std::lock_guard lock(mutex_);
  if (lastLine_ && now - *lastLine_ < interval_) {
    ++heldBack_;
    return;
  }
  lastLine_ = now;
  if (heldBack_ == 0) {
    OutputError(false, -1, optMono, "Tunnel %s refused the client %s: %s.",
                {name_, client, reason});
  } else {
    OutputError(false, -1, optMono,
                "Tunnel %s refused the client %s: %s; %d more refused since the last warning.",
                {name_, client, reason, heldBack_});
  }
  heldBack_ = 0;
}

}  // namespace quorvelin
