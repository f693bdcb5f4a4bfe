#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>

#include "tunnel/connection.h"

namespace quorvelin {

// Starts relaying both directions, each in a coroutine of its own that shares the two
// connections: an idle relay holds no more than these two. A direction that reads end of stream
// ends the sending side of its destination and the other direction goes on; a read or write
// failure ends both at once. Once both directions are over, conn_to is closed, then conn_in.
void pipeAndClose(const asio::any_io_executor& executor, std::unique_ptr<Connection> conn_in,
                  std::unique_ptr<Connection> conn_to);

}  // namespace quorvelin
