#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace quorvelin {

// How a connection ended: the first event that ended it wins.
enum class Ending {
  open,
  clientEnd,    // the client ended its stream first
  backendEnd,   // the backend did
  clientReset,  // the client's side failed with a reset or a broken pipe
  backendReset,
  error,  // another failure of a read or a write
  idleTimeout,
  handshakeTimeout,
  handshakeFailed,
  dialFailed,
  refused,     // a PROXY protocol header refused
  drainLimit,  // still open when a replaced daemon process or a stop reached its drain limit
  stopped,     // still open when a stop signal ended the process
};

enum class Side { client, backend };

// What a relay tells of its connection while it runs: the bytes written each way and how it
// ended. Only the relay's own worker writes it; another thread may read it (at the drain limit),
// so the counts are atomics written without a locked instruction.
class Traffic {
 public:
  void toBackend(uint64_t bytes) { add(toBackend_, bytes); }
  void toClient(uint64_t bytes) { add(toClient_, bytes); }
  uint64_t bytesToBackend() const { return toBackend_.load(std::memory_order_relaxed); }
  uint64_t bytesToClient() const { return toClient_.load(std::memory_order_relaxed); }

  // The source of a direction reached its end of stream.
  void streamEnded(Side source) {
    end(source == Side::client ? Ending::clientEnd : Ending::backendEnd);
  }
  // A read from or a write to that side failed with the system's error code.
  void failed(Side side, int error) {
    if (error != ECONNRESET && error != EPIPE) return end(Ending::error);
    end(side == Side::client ? Ending::clientReset : Ending::backendReset);
  }
  void failed(Side side, const std::error_code& ec) {
    const bool system =
        ec.category() == std::system_category() || ec.category() == std::generic_category();
    failed(side, system ? ec.value() : 0);
  }
  void end(Ending ending) {
    Ending expected = Ending::open;
    ending_.compare_exchange_strong(expected, ending, std::memory_order_relaxed);
  }
  Ending ending() const { return ending_.load(std::memory_order_relaxed); }

 private:
  static void add(std::atomic<uint64_t>& count, uint64_t bytes) {
    count.store(count.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
  }

  std::atomic<uint64_t> toBackend_{0};
  std::atomic<uint64_t> toClient_{0};
  std::atomic<Ending> ending_{Ending::open};
};

}  // namespace quorvelin
