/*
 * Admits handshakes to a list in order of arrival and, once it is full, drops the front one; the
 * mutex and the pushedOut_ flag settle whether enter or the destructor unlinks an entry.
 */
#include "tunnel/handshake_ceiling.h"

#include <algorithm>
#include <asio/post.hpp>

namespace quorvelin {

HandshakeCeiling::Entry::Entry(HandshakeCeiling& ceiling, asio::any_io_executor executor)
    : ceiling_(ceiling), executor_(std::move(executor)) {}

HandshakeCeiling::Entry::~Entry() {
  const std::lock_guard lock(ceiling_.mutex_);
  // enter has already unlinked a pushed-out entry, so listed_ no longer points into the list.
  if (!*pushedOut_) ceiling_.running_.erase(listed_);
}

std::unique_ptr<HandshakeCeiling::Entry> HandshakeCeiling::enter(asio::any_io_executor executor) {
  std::unique_ptr<Entry> entry(new Entry(*this, std::move(executor)));
  const std::lock_guard lock(mutex_);
  if (most_ > 0 && running_.size() >= most_) {
    Entry* oldest = running_.front();
    running_.pop_front();
    *oldest->pushedOut_ = true;
    // Closed on its own worker, where its connection lives; gone by then, it needs nothing.
    asio::post(oldest->executor_, [close = std::weak_ptr(oldest->close_)] {
      if (const auto target = close.lock(); target && *target) (*target)();
    });
  }
  entry->listed_ = running_.insert(running_.end(), entry.get());
  return entry;
}

size_t defaultHandshakeCeiling(size_t descriptorLimit) {
  // 1024 descriptors give 256; 0 to 7 give 1, because 0 would mean no ceiling.
  return std::clamp<size_t>(descriptorLimit / 4, 1, 4096);
}

}  // namespace quorvelin
