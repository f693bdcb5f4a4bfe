/*
 * Collects per-worker counts and sums them per tunnel on request. A worker obtains its own set
 * from the registry under a lock and then adds to it without one; a scrape takes the lock to walk
 * the list and reads the counters while workers may still be adding. The totals are therefore no
 * single snapshot, and the order of reads matters where two counts are compared.
 */
#include "metrics/counters.h"

#include <algorithm>
#include <map>

namespace quorvelin {

// Picks the first bound that is not below the duration, so a bound belongs to its own bucket: 3 ms
// goes to index 3 (up to 0.005 s), and 6 s, past every bound, to index 12.
void DurationHistogram::observe(std::chrono::nanoseconds duration) {
  const double seconds = std::chrono::duration<double>(duration).count();
  const auto bound = std::lower_bound(kDurationBounds.begin(), kDurationBounds.end(), seconds);
  buckets[static_cast<size_t>(bound - kDurationBounds.begin())].add();
  // A negative duration adds nothing; cast directly, it would wrap to a huge unsigned number.
  nanoseconds.add(static_cast<uint64_t>(std::max<int64_t>(duration.count(), 0)));
}

MetricsRegistry& MetricsRegistry::instance() {
  static MetricsRegistry registry;
  return registry;
}

TunnelCounters* MetricsRegistry::add(size_t tunnel, const std::string& label) {
  const std::lock_guard lock(mutex_);
  // The set sits behind a unique_ptr, so the pointer handed out stays valid when the vector grows
  // and moves its entries.
  entries_.push_back({tunnel, label, std::make_unique<TunnelCounters>()});
  return entries_.back().counters.get();
}

namespace {

template <size_t N>
void addAll(std::array<uint64_t, N>& sums, const std::array<Counter, N>& counters) {
  for (size_t i = 0; i < N; ++i) sums[i] += counters[i].get();
}

}  // namespace

std::vector<MetricsRegistry::TunnelTotals> MetricsRegistry::totals() const {
  // The map's key order gives the result its tunnel order. A tunnel without any set does not
  // appear.
  std::map<size_t, TunnelTotals> byTunnel;
  const std::lock_guard lock(mutex_);
  for (const Entry& entry : entries_) {
    TunnelTotals& sum = byTunnel[entry.tunnel];
    const TunnelCounters& counters = *entry.counters;
    sum.label = entry.label;
    // Ends read before accepts: every end has its accept before it, so that the open count
    // never goes below zero while connections come and go.
    sum.closed += counters.closed.get();
    sum.accepted += counters.accepted.get();
    sum.dialFailures += counters.dialFailures.get();
    addAll(sum.handshakeFailures, counters.handshakeFailures);
    sum.bytesToBackend += counters.bytesToBackend.get();
    sum.bytesToClient += counters.bytesToClient.get();
    addAll(sum.handshakeBuckets, counters.handshakes.buckets);
    sum.handshakeNanoseconds += counters.handshakes.nanoseconds.get();
    addAll(sum.dialBuckets, counters.dials.buckets);
    sum.dialNanoseconds += counters.dials.nanoseconds.get();
  }
  std::vector<TunnelTotals> result;
  for (auto& [tunnel, sum] : byTunnel) result.push_back(std::move(sum));
  return result;
}

}  // namespace quorvelin
