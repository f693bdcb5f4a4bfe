#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <memory>

#include "net/connection.h"
#include "relay/traffic.h"

namespace quorvelin {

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

// Starts relaying both directions, on the worker of the executor, which the connections belong
// to. A direction that reads end of stream ends the sending side of its destination and the other
// direction goes on; a read or write failure ends both at once. Once both directions are over,
// conn_to is closed, then conn_in. Each direction reads its source until it has nothing more before
// it waits, and moves its bytes through a pipe inside the kernel where both of its ends leave them
// to the kernel (TCP, and TLS whose records the kernel carries), through a buffer elsewhere. An
// idle relay is one allocation and a readiness wait per direction: no pipe, no buffer.
void pipeAndClose(const asio::any_io_executor& executor, std::unique_ptr<Connection> conn_in,
                  std::unique_ptr<Connection> conn_to, RelayOptions options = {});

}  // namespace quorvelin
