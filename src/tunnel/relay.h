#pragma once

#include <asio/awaitable.hpp>

#include "tunnel/connection.h"

namespace quorvelin {

// Relays both directions. A direction that reads end of stream ends the sending side of its
// destination and the other direction goes on; a read or write failure ends both at once. Once
// both directions are over, conn_to is closed, then conn_in.
asio::awaitable<void> pipeAndClose(Connection& conn_in, Connection& conn_to);

}  // namespace quorvelin
