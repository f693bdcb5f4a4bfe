#pragma once

#include <asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <vector>

namespace quorvelin {

// One event loop per worker thread. Everything a connection owns runs on one worker, so the
// data path takes no locks; accepted connections are spread over the workers in turn.
class Workers {
 public:
  explicit Workers(size_t count);
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Starts the threads; they run until the process ends.
  void start();
  asio::io_context& at(size_t index) { return *contexts_[index % contexts_.size()]; }
  asio::io_context& next() { return at(next_.fetch_add(1, std::memory_order_relaxed)); }
  size_t size() const { return contexts_.size(); }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::atomic<size_t> next_{0};
};

// The CPUs this process may run on (taskset and container limits included), at least one.
size_t usableCpuCount();

}  // namespace quorvelin
