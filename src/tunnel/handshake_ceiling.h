#pragma once

// Clients that connect and never finish their TLS handshake each hold the library's state (tens
// of kilobytes once their hello is in) until the handshake limit: without a ceiling, a few
// thousand of them pin the listener's memory, and they could keep real clients out.

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace quorvelin {

// The unfinished handshakes of one tunnel, oldest first. At the ceiling the oldest is closed to
// make room for the newest: a client that finishes in time is never the one closed, whatever
// the others do.
class HandshakeCeiling {
 public:
  // One handshake while it runs; it leaves the list when it goes.
  class Entry {
   public:
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    // What closes the client's connection now, on its worker; replaced as the connection changes
    // hands.
    void closeWith(std::function<void()> close) { *close_ = std::move(close); }
    // Whether it was closed to make room.
    bool pushedOut() const { return pushedOut_->load(); }

   private:
    friend class HandshakeCeiling;
    Entry(HandshakeCeiling& ceiling, asio::any_io_executor executor);

    HandshakeCeiling& ceiling_;
    const asio::any_io_executor executor_;
    // Shared with a close posted to the worker, which finds it gone if the entry went first.
    std::shared_ptr<std::function<void()>> close_ = std::make_shared<std::function<void()>>();
    // Set by the worker that pushes it out.
    std::shared_ptr<std::atomic<bool>> pushedOut_ = std::make_shared<std::atomic<bool>>(false);
    std::list<Entry*>::iterator listed_;
  };

  // `most` handshakes at once; 0 for no ceiling.
  explicit HandshakeCeiling(size_t most) : most_(most) {}

  size_t most() const { return most_; }
  // Enters a handshake that runs on `executor`, closing the oldest where the ceiling is reached.
  std::unique_ptr<Entry> enter(asio::any_io_executor executor);

 private:
  const size_t most_;
  // Taken twice per TLS client, never while a handshake step runs.
  std::mutex mutex_;
  std::list<Entry*> running_;
};

// The ceiling of a tunnel that does not set its own: a quarter of the descriptors, which serve
// two per relay, and no more than 4096, about 200 MB of unfinished handshakes.
size_t defaultHandshakeCeiling(size_t descriptorLimit);

}  // namespace quorvelin
