#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <utility>

namespace quorvelin {

// The idle time limit of one relay: its owner notes each turn that moved bytes (a clock read, on
// the relay's own worker) and waits for the limit after the last one. Without a limit it holds
// no timer and costs a pointer: a timer, with its copy of the executor, is a tenth of what an
// idle relay holds.
class IdleWatch {
 public:
  using Clock = std::chrono::steady_clock;

  IdleWatch(const asio::any_io_executor& executor, std::chrono::seconds limit) : limit_(limit) {
    if (limit.count() > 0) timer_ = std::make_unique<asio::steady_timer>(executor);
  }

  bool enabled() const { return timer_ != nullptr; }
  void moved() {
    if (timer_) last_ = Clock::now();
  }
  // Whether nothing has moved for the whole limit.
  bool expired() const { return Clock::now() - last_ >= limit_; }
  // Calls handler(error_code) once the limit after the last move has passed, or with
  // operation_aborted once cancelled.
  template <typename Handler>
  void wait(Handler handler) {
    timer_->expires_at(last_ + limit_);
    timer_->async_wait(std::move(handler));
  }
  void cancel() {
    if (timer_) timer_->cancel();
  }

 private:
  std::chrono::seconds limit_;
  Clock::time_point last_ = Clock::now();
  std::unique_ptr<asio::steady_timer> timer_;
};

}  // namespace quorvelin
