#include "tunnel/workers.h"

#include <openssl/crypto.h>
#include <sched.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/ip/tcp.hpp>
#include <exception>
#include <system_error>
#include <thread>

#include "base/console.h"
#include "base/options.h"
#include "tls/worker_libraries.h"

namespace quorvelin {

namespace {

// Asio makes a loop's reactor (its epoll, eventfd and timer descriptors) for the loop's first
// socket and throws when the descriptors run out. Made before any connection, a later shortage
// fails one connection, never the loop.
void makeReactor(asio::io_context& context) { asio::ip::tcp::socket first(context); }

void reportLoopFailure(size_t index, const std::exception_ptr& failure) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  CheckError(Error(what), false, -1, optMono, "Failed to handle an event on worker %d.",
             {static_cast<int64_t>(index)});
}

}  // namespace

Workers::Workers(size_t count) {
  for (size_t i = 0; i < count; ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
}

Error Workers::start() {
  try {
    for (auto& context : contexts_) makeReactor(*context);
  } catch (const std::system_error& e) {
    return Error("event loop: " + errorReason(e.code()));
  }
  for (size_t i = 0; i < contexts_.size(); ++i) {
    try {
      std::thread([context = contexts_[i].get(), i] {
        // What the worker's handshakes make without naming a library context is its own.
        if (OSSL_LIB_CTX* library = workerLibrary(i)) OSSL_LIB_CTX_set0_default(library);
        auto guard = asio::make_work_guard(*context);
        serveLoop(*context, i);
      }).detach();
    } catch (const std::system_error& e) {
      return Error("thread: " + errorReason(e.code()));
    }
  }
  return {};
}

namespace {
thread_local size_t workerIndex = 0;
}  // namespace

size_t currentWorker() { return workerIndex; }

void serveLoop(asio::io_context& context, size_t index) {
  workerIndex = index;
  for (;;) {
    std::exception_ptr failure;
    try {
      context.run();
      return;
    } catch (...) {
      failure = std::current_exception();
    }
    // Reporting needs memory, which may be what ran out: then the loop goes on without a word.
    try {
      reportLoopFailure(index, failure);
    } catch (...) {
    }
  }
}

size_t workerCount(size_t cpus, size_t descriptorLimit, size_t listeners) {
  constexpr size_t kLoopDescriptors = 3;
  const size_t affordable = descriptorLimit / 4 / (kLoopDescriptors + listeners);
  return std::clamp<size_t>(affordable, 1, cpus);
}

size_t usableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<size_t>(count) : 1;
}

}  // namespace quorvelin
