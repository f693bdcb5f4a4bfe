#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <memory>

#include "tunnel/connection.h"
#include "tunnel/traffic.h"

namespace quorvelin {

// Starts relaying both directions. A direction that reads end of stream ends the sending side of
// its destination and the other direction goes on; a read or write failure ends both at once.
// Once both directions are over, conn_to is closed, then conn_in. Two plain TCP connections are
// relayed by relayPlain, inside the kernel; any other pair by turns of each direction that run
// from its readiness wait and share the two connections. A turn splices where both of its ends
// leave their bytes to the kernel (TCP, and TLS whose records the kernel carries) and copies
// through a buffer elsewhere. A turn needs a coroutine only where a
// write or a handshake must wait, so that an idle relay holds the two connections and a wait
// per direction, and no coroutine frame.
// What a relay may be given beside its connections.
struct RelayOptions {
  // Both connections close once no byte has moved either way for that long; zero for never.
  std::chrono::seconds idleLimit{0};
  // Kept until both connections are closed: a tunnel's connection slot, say.
  std::shared_ptr<void> heldUntilEnd;
  // Where the relay counts its bytes and tells how it ended, when someone asks; it lives in
  // heldUntilEnd.
  Traffic* traffic = nullptr;
};

void pipeAndClose(const asio::any_io_executor& executor, std::unique_ptr<Connection> conn_in,
                  std::unique_ptr<Connection> conn_to, RelayOptions options = {});

}  // namespace quorvelin
