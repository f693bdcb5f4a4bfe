#pragma once

#include <asio/io_context.hpp>
#include <memory>
#include <vector>

#include "base/error.h"

namespace quorvelin {

// One event loop per worker thread. Everything a connection owns runs on the worker that
// accepted it, so the data path takes no locks.
class Workers {
 public:
  explicit Workers(size_t count);
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Gives every loop the descriptors it needs for itself, then starts the threads; they run
  // until the process ends.
  Error start();
  asio::io_context& at(size_t index) { return *contexts_[index % contexts_.size()]; }
  size_t size() const { return contexts_.size(); }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
};

// The index of the worker whose thread calls it; 0 outside the workers.
size_t currentWorker();

// Runs the loop until it stops. An exception out of a handler ends that handler alone: it is
// reported as a warning and the loop runs on.
void serveLoop(asio::io_context& context, size_t index);

// The CPUs this process may run on (taskset and container limits included), at least one.
size_t usableCpuCount();

// How many workers to run: one per usable CPU, but no more than leave three quarters of the
// descriptor limit to connections. Each worker holds descriptors of its own for good, its loop's
// three and a handle of every listening socket; under a small limit, a worker per CPU could take
// them all before the first client.
size_t workerCount(size_t cpus, size_t descriptorLimit, size_t listeners);

}  // namespace quorvelin
