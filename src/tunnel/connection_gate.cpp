#include "tunnel/connection_gate.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/console.h"
#include "base/options.h"
#include "net/as_tuple.h"

namespace quorvelin {

asio::awaitable<void> ConnectionGate::takeSlot() {
  for (;;) {
    std::shared_ptr<asio::steady_timer> wake;
    {
      const std::lock_guard lock(mutex_);
      if (slots_ < limit_) {
        ++slots_;
        co_return;
      }
      // Never expires: a slot freed on any worker cancels it on this one.
      wake = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                  asio::steady_timer::time_point::max());
      waiting_.push_back(wake);
    }
    co_await wake->async_wait(kAsTuple);
  }
}

void ConnectionGate::returnSlot() { release(false); }

std::shared_ptr<void> ConnectionGate::occupy(const std::shared_ptr<ConnectionGate>& self) {
  {
    const std::lock_guard lock(mutex_);
    ++open_;
    // Written under the lock, at the change alone, so that the two warnings come in the order
    // of the changes they report.
    if (open_ >= limit_ && !atLimit_) {
      atLimit_ = true;
      OutputError(false, -1, optMono,
                  "Tunnel %s has reached its limit of %d connections; new clients wait.",
                  {name_, static_cast<int64_t>(limit_)});
    }
  }
  return std::shared_ptr<void>(nullptr, [self](void*) { self->release(true); });
}

void ConnectionGate::release(bool occupied) {
  std::vector<std::shared_ptr<asio::steady_timer>> woken;
  {
    const std::lock_guard lock(mutex_);
    --slots_;
    if (occupied) --open_;
    if (occupied && atLimit_ && open_ < limit_) {
      atLimit_ = false;
      OutputError(false, -1, optMono, "Tunnel %s is below its limit of %d connections again.",
                  {name_, static_cast<int64_t>(limit_)});
    }
    woken.swap(waiting_);
  }
  // Each waiting loop is woken on its own worker, where its timer lives.
  for (const std::shared_ptr<asio::steady_timer>& wake : woken) {
    asio::post(wake->get_executor(), [wake] { wake->cancel(); });
  }
}

}  // namespace quorvelin
