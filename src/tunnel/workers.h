#pragma once

#include <asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <vector>

#include "base/error.h"

namespace quorvelin {

// One event loop per worker thread. Everything a connection owns runs on one worker, so the
// data path takes no locks; accepted connections are spread over the workers in turn.
class Workers {
 public:
  explicit Workers(size_t count);
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Gives every loop the descriptors it needs for itself, then starts the threads; they run
  // until the process ends.
  Error start();
  asio::io_context& at(size_t index) { return *contexts_[index % contexts_.size()]; }
  asio::io_context& next() { return at(next_.fetch_add(1, std::memory_order_relaxed)); }
  size_t size() const { return contexts_.size(); }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::atomic<size_t> next_{0};
};

// Runs the loop until it stops. An exception out of a handler ends that handler alone: it is
// reported as a warning and the loop runs on.
void serveLoop(asio::io_context& context, size_t index);

// The CPUs this process may run on (taskset and container limits included), at least one.
size_t usableCpuCount();

}  // namespace quorvelin
