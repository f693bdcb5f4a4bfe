#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvelin {

// The connection limit of one tunnel, shared by the accept loops of all its workers. A loop
// takes a slot before it accepts, so that the tunnel never holds more connections than its
// limit; at the limit the loops wait, without accepting, and clients wait in the kernel's queue
// until a connection ends. One warning says when the limit is reached, one when the tunnel is
// below it again. Without a limit it is never asked.
class ConnectionGate {
 public:
  ConnectionGate(std::string tunnelName, int32_t limit)
      : name_(std::move(tunnelName)), limit_(limit) {}
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  bool limited() const { return limit_ > 0; }
  // Waits until a slot is free and takes it, for the next accept.
  asio::awaitable<void> takeSlot();
  // Gives back the slot of an accept that failed.
  void returnSlot();
  // The slot of an accepted connection, held until the returned token goes.
  std::shared_ptr<void> occupy(const std::shared_ptr<ConnectionGate>& self);

 private:
  // Frees a slot; `occupied` when a connection held it.
  void release(bool occupied);

  const std::string name_;
  const int32_t limit_;
  // Taken at accepts and ends of connections, never per byte.
  std::mutex mutex_;
  int32_t slots_ = 0;  // taken, by connections and by accepts under way
  int32_t open_ = 0;   // held by connections
  bool atLimit_ = false;
  std::vector<std::shared_ptr<asio::steady_timer>> waiting_;
};

}  // namespace quorvelin
