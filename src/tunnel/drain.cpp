#include "tunnel/drain.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "base/console.h"
#include "net/socket_kind.h"
#include "tunnel/connection_log.h"

namespace quorvelin {

namespace {

struct Handle {
  std::string key;
  // Kept apart from the acceptor, which only its own worker touches.
  int fd;
  asio::ip::tcp::acceptor* acceptor;
  asio::any_io_executor executor;
  ListenerRegistry::Kind kind;
};

// Touched when a tunnel starts and when the service stops accepting, never per connection.
std::mutex registryMutex;
std::vector<Handle> handles;
// Read without the lock by the health check.
std::atomic<bool> stopped = false;

constexpr auto kDrainPoll = std::chrono::milliseconds(100);
// A worker runs no long task, so its close comes at once; the bound is for one that is stuck.
constexpr auto kCloseWait = std::chrono::seconds(5);

}  // namespace

ListenerRegistry& ListenerRegistry::instance() {
  static ListenerRegistry registry;
  return registry;
}

std::vector<ListenerSlot> ListenerRegistry::copies() {
  const std::lock_guard lock(registryMutex);
  std::vector<ListenerSlot> slots;
  if (stopped) return slots;  // the descriptors may already be closed, their numbers reused
  for (const Handle& entry : handles) {
    const bool known = std::any_of(slots.begin(), slots.end(),
                                   [&](const ListenerSlot& slot) { return slot.key == entry.key; });
    if (known) continue;
    const int copy = ::fcntl(entry.fd, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) slots.push_back({entry.key, OwnedFd(copy), {}});
  }
  return slots;
}

bool ListenerRegistry::addHandle(const std::string& key, asio::ip::tcp::acceptor& handle,
                                 Kind kind) {
  const std::lock_guard lock(registryMutex);
  if (stopped) return false;
  handles.push_back({key, handle.native_handle(), &handle, handle.get_executor(), kind});
  return true;
}

void ListenerRegistry::removeHandle(asio::ip::tcp::acceptor& handle) {
  const std::lock_guard lock(registryMutex);
  std::erase_if(handles, [&](const Handle& entry) { return entry.acceptor == &handle; });
}

void ListenerRegistry::stopAccepting(bool keepMetricsListener) {
  std::vector<Handle> closing;
  {
    const std::lock_guard lock(registryMutex);
    stopped = true;
    for (const Handle& entry : handles) {
      if (!keepMetricsListener || entry.kind != Kind::metrics) closing.push_back(entry);
    }
  }
  // Each handle is closed on its own worker, where its accept waits: the accept ends with
  // operation_aborted and the loop with it, and the handle is removed there. The wait for those
  // closes is what lets a reload say it is done: until then a worker of this process could still
  // take a client from the shared queue and serve it under the old configuration. The lock is
  // not held meanwhile, since a worker may need it before it reaches its close.
  struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    size_t left = 0;
  };
  auto pending = std::make_shared<Pending>();
  pending->left = closing.size();
  for (const Handle& entry : closing) {
    asio::post(entry.executor, [acceptor = entry.acceptor, pending] {
      std::error_code ignored;
      acceptor->close(ignored);
      const std::lock_guard lock(pending->mutex);
      if (--pending->left == 0) pending->done.notify_all();
    });
  }
  std::unique_lock lock(pending->mutex);
  pending->done.wait_for(lock, kCloseWait, [&] { return pending->left == 0; });
}

bool ListenerRegistry::serving() const { return !stopped; }

size_t openTcpConnections() {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return 0;
  size_t count = 0;
  while (const dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd == ::dirfd(fds)) continue;
    if (tcpSocketKind(fd) == TcpSocketKind::connection) ++count;
  }
  ::closedir(fds);
  return count;
}

DrainEnd waitForConnectionsToEnd(
    std::chrono::seconds limit, const std::function<bool(std::chrono::milliseconds)>& interrupted) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Asked of the kernel, which knows every socket a relay still holds, however it is made.
  while (openTcpConnections() > 0 || relaysToLog() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return DrainEnd::limit;
    if (interrupted(kDrainPoll)) return DrainEnd::interrupted;
  }
  return DrainEnd::drained;
}

void exitOnceDrained(std::chrono::seconds limit) {
  (void)waitForConnectionsToEnd(limit, [](std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
    return false;
  });
  logOpenConnections(Ending::drainLimit);
  writeStdout("\n");
  exitProcess(0);
}

}  // namespace quorvelin
