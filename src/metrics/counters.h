#pragma once

// The counts behind the metrics endpoint. Each tunnel has one set per worker, written by that
// worker alone with plain stores, and summed only when a scrape asks: counting takes no lock and
// shares no cache line between workers.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tls/handshake_failure.h"

namespace quorvelin {

// A count that one thread adds to and others may read.
class Counter {
 public:
  void add(uint64_t n = 1) {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  uint64_t get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// Upper bounds of the duration buckets, in seconds; one more bucket holds the rest.
inline constexpr std::array<double, 12> kDurationBounds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                        0.05,   0.1,   0.25,   0.5,   1,    5};

class DurationHistogram {
 public:
  void observe(std::chrono::nanoseconds duration);

  // Per bucket, not cumulative; the last is past every bound.
  std::array<Counter, kDurationBounds.size() + 1> buckets;
  Counter nanoseconds;  // the sum
};

inline constexpr size_t kHandshakeFailureKinds = 4;

// One tunnel's counts on one worker.
struct alignas(64) TunnelCounters {
  Counter accepted;
  Counter closed;
  Counter dialFailures;
  std::array<Counter, kHandshakeFailureKinds> handshakeFailures;
  Counter bytesToBackend;
  Counter bytesToClient;
  DurationHistogram handshakes;
  DurationHistogram dials;

  void handshakeFailed(HandshakeFailure kind) {
    handshakeFailures[static_cast<size_t>(kind)].add();
  }
};

// Every tunnel's sets of counts, for the scrape to sum.
class MetricsRegistry {
 public:
  static MetricsRegistry& instance();

  // A new set for one worker of the tunnel with that index and label; it lives as long as the
  // process.
  TunnelCounters* add(size_t tunnel, const std::string& label);

  struct TunnelTotals {
    std::string label;
    uint64_t accepted = 0;
    uint64_t closed = 0;
    uint64_t dialFailures = 0;
    std::array<uint64_t, kHandshakeFailureKinds> handshakeFailures{};
    uint64_t bytesToBackend = 0;
    uint64_t bytesToClient = 0;
    std::array<uint64_t, kDurationBounds.size() + 1> handshakeBuckets{};
    uint64_t handshakeNanoseconds = 0;
    std::array<uint64_t, kDurationBounds.size() + 1> dialBuckets{};
    uint64_t dialNanoseconds = 0;
  };
  // Each tunnel's sums over its workers, in tunnel order.
  std::vector<TunnelTotals> totals() const;

 private:
  struct Entry {
    size_t tunnel;
    std::string label;
    std::unique_ptr<TunnelCounters> counters;
  };
  mutable std::mutex mutex_;  // taken when a worker starts a tunnel and by scrapes
  std::vector<Entry> entries_;
};

}  // namespace quorvelin
