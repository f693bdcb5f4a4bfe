#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace quorvelin {

// The one time limit of a client's first stages (its PROXY header, its hello, its handshake):
// when it passes, the timer closes what the client is at that stage, and the stage's wait ends
// with the close. A client that connects and never gets on holds a descriptor and a little
// memory, and no longer than that. The timer's handler may run after the stage is over and its
// connection gone, so it reaches the connection only through the close of the current stage,
// which the stage's end clears. A client that meets no limit costs no timer.
class ClientDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ClientDeadline(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  ClientDeadline(const ClientDeadline&) = delete;
  ClientDeadline& operator=(const ClientDeadline&) = delete;
  ~ClientDeadline() { over(); }

  // A stage starts: `close` ends it once `at` has passed; without `at` it has no limit.
  void until(std::optional<Clock::time_point> at, std::function<void()> close) {
    over();
    if (!at) return;
    if (!timer_) {
      timer_.emplace(executor_);
      stage_ = std::make_shared<Stage>();
    }
    stage_->passed = false;
    stage_->close = std::move(close);
    timer_->expires_at(*at);
    timer_->async_wait([stage = stage_, number = stage_->number](const std::error_code& ec) {
      // A handler of an earlier stage may come late, queued before that stage ended.
      if (ec || number != stage->number || !stage->close) return;
      stage->passed = true;
      std::exchange(stage->close, nullptr)();
    });
  }

  // The next stage, under the same limit: only what the limit closes changes.
  void then(std::function<void()> close) {
    if (stage_ && stage_->close) stage_->close = std::move(close);
  }

  // The stage has ended, in time or not: nothing is closed from now on.
  void over() {
    if (!stage_) return;
    ++stage_->number;
    stage_->close = nullptr;
    timer_->cancel();
  }

  // Whether the limit passed during the last stage, which then ended by its close.
  bool passed() const { return stage_ && stage_->passed; }

 private:
  struct Stage {
    uint64_t number = 0;
    std::function<void()> close;
    bool passed = false;
  };

  asio::any_io_executor executor_;
  std::optional<asio::steady_timer> timer_;
  std::shared_ptr<Stage> stage_;
};

}  // namespace quorvelin
