#include "tunnel/workers.h"

#include <sched.h>

#include <asio/executor_work_guard.hpp>
#include <thread>

namespace quorvelin {

Workers::Workers(size_t count) {
  for (size_t i = 0; i < count; ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
}

void Workers::start() {
  for (auto& context : contexts_) {
    std::thread([&context] {
      auto guard = asio::make_work_guard(*context);
      context->run();
    }).detach();
  }
}

size_t usableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<size_t>(count) : 1;
}

}  // namespace quorvelin
