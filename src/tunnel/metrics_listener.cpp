#include "tunnel/metrics_listener.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <map>
#include <optional>
#include <thread>
#include <variant>

#include "base/build.h"
#include "base/console.h"
#include "base/options.h"
#include "display/usage.h"
#include "metrics/exposition.h"
#include "net/as_tuple.h"
#include "tunnel/drain.h"

namespace quorvelin {
namespace {

using asio::ip::tcp;
constexpr size_t kLongestRequest = 4096;
// A scraper sends its request head at once: a peer that holds a connection without one is let
// go soon, and one source cannot hold every slot, so that idle connections cannot starve the
// scrapes.
constexpr std::chrono::seconds kHeadLimit(1);
constexpr std::chrono::seconds kScrapeLimit(5);
constexpr int kMostScrapes = 256;
constexpr int kMostScrapesPerSource = 64;
constexpr int kNiceness = 10;

uint64_t openDescriptors() {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return 0;
  uint64_t count = 0;
  while (const dirent* entry = ::readdir(fds)) count += entry->d_name[0] != '.';
  ::closedir(fds);
  return count - 1;  // the directory's own descriptor
}

uint64_t descriptorLimit() {
  struct rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return static_cast<uint64_t>(limit.rlim_cur);
}

constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

std::string response(std::string_view status, std::string_view body,
                     std::string_view extraHeaders = {},
                     std::string_view contentType = "text/plain") {
  std::string text = "HTTP/1.1 ";
  text += status;
  text += "\r\nContent-Type: ";
  text += contentType;
  text += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  text += extraHeaders;
  text += "Connection: close\r\n\r\n";
  text += body;
  return text;
}

// The answer to a whole request head.
std::string answer(std::string_view head, uint64_t workers) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const size_t firstSpace = line.find(' ');
  const size_t secondSpace = line.find(' ', firstSpace + 1);
  if (firstSpace == std::string_view::npos || secondSpace == std::string_view::npos ||
      !line.substr(secondSpace + 1).starts_with("HTTP/1.")) {
    return response("400 Bad Request", "bad request\n");
  }
  const std::string_view method = line.substr(0, firstSpace);
  const std::string_view target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  const std::string_view path = target.substr(0, target.find('?'));
  if (path != "/metrics" && path != "/healthz") {
    return response("404 Not Found", "only /metrics and /healthz are served\n");
  }
  if (method != "GET") return response("405 Method Not Allowed", "GET only\n", "Allow: GET\r\n");
  // A load balancer takes a draining instance out before its connections are cut.
  if (path == "/healthz") {
    return ListenerRegistry::instance().serving()
               ? response("200 OK", "ok\n")
               : response("503 Service Unavailable", "draining\n");
  }
  const ProcessFacts process{openDescriptors(), descriptorLimit(), workers,
                             std::string(programVersion()), std::to_string(buildNumber)};
  return response("200 OK", renderMetrics(MetricsRegistry::instance().totals(), process), {},
                  kExpositionType);
}

// The request head, whole, or none when the peer ends, fails or sends too much.
asio::awaitable<std::optional<std::string>> readHead(tcp::socket& socket) {
  std::array<char, kLongestRequest> request{};
  size_t have = 0;
  for (;;) {
    auto [readError, got] = co_await socket.async_read_some(
        asio::buffer(request.data() + have, request.size() - have), kAsTuple);
    if (readError) co_return std::nullopt;
    have += got;
    const std::string_view head(request.data(), have);
    if (head.find("\r\n\r\n") != std::string_view::npos) co_return std::string(head);
    if (have == request.size()) {
      const std::string reply = response("431 Request Header Fields Too Large", "too large\n");
      co_await asio::async_write(socket, asio::buffer(reply), kAsTuple);
      co_return std::nullopt;
    }
  }
}

// The endpoint's loop, its accept loop and the scrapes it serves: one for the process, on its
// own thread.
class Endpoint {
 public:
  Endpoint(std::string key, uint64_t workers) : key_(std::move(key)), workers_(workers) {}

  asio::io_context& context() { return context_; }

  asio::awaitable<void> acceptLoop(tcp::acceptor acceptor) {
    ListenerRegistry& registry = ListenerRegistry::instance();
    if (!registry.addHandle(key_, acceptor, ListenerRegistry::Kind::metrics)) co_return;
    asio::steady_timer pause(context_);
    for (;;) {
      while (inFlight_ >= kMostScrapes) {
        slotFree_.expires_at(asio::steady_timer::time_point::max());
        co_await slotFree_.async_wait(kAsTuple);
      }
      auto [acceptError, socket] = co_await acceptor.async_accept(kAsTuple);
      if (!acceptor.is_open()) {
        // A reload's new daemon process serves from here on.
        registry.removeHandle(acceptor);
        co_return;
      }
      if (acceptError) {
        // Out of descriptors, say: the tunnels need them more.
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(kAsTuple);
        continue;
      }
      std::error_code noPeer;
      const asio::ip::address source = socket.remote_endpoint(noPeer).address();
      if (noPeer || perSource_[source] >= kMostScrapesPerSource) continue;  // closed at once
      ++inFlight_;
      ++perSource_[source];
      asio::co_spawn(context_, serve(std::move(socket), source), asio::detached);
    }
  }

 private:
  asio::awaitable<void> serve(tcp::socket socket, asio::ip::address source) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(context_, kHeadLimit);
    auto head = co_await (readHead(socket) || limit.async_wait(kAsTuple));
    if (head.index() == 0 && std::get<0>(head)) {
      const std::string reply = answer(*std::get<0>(head), workers_);
      limit.expires_after(kScrapeLimit);
      co_await (asio::async_write(socket, asio::buffer(reply), kAsTuple) ||
                limit.async_wait(kAsTuple));
    }
    std::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    --inFlight_;
    if (--perSource_[source] == 0) perSource_.erase(source);
    slotFree_.cancel();
  }

  const std::string key_;
  const uint64_t workers_;
  asio::io_context context_{1};
  // Outlives the accept loop: a scrape still running after a reload's drain cancels it.
  asio::steady_timer slotFree_{context_};
  int inFlight_ = 0;
  std::map<asio::ip::address, int> perSource_;
};

}  // namespace

void serveMetrics(ListenerSlot slot, const std::string& address, uint64_t workers) {
  static Endpoint endpoint(slot.key, workers);
  tcp::acceptor acceptor(endpoint.context());
  if (CheckError(adoptListener(std::move(slot), acceptor), false, -1, optMono,
                 "Failed to start metrics endpoint: %s.", {address})) {
    return;
  }
  asio::co_spawn(endpoint.context(), endpoint.acceptLoop(std::move(acceptor)), asio::detached);
  std::thread([] {
    // Below the workers: under load the tunnels come first.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kNiceness);
    endpoint.context().run();
  }).detach();
}

}  // namespace quorvelin
