#pragma once

// A TLS client costs the library's state (the connection, its handshake buffer) only once its
// hello has come: until then the listener holds the socket alone, and the kernel holds the bytes.
// Without that, thousands of clients that connect and send nothing, or announce a large hello
// and feed it slowly, pin tens of kilobytes each for the whole handshake limit.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <optional>

#include "base/error.h"

namespace quorvelin {

// The longest client hello a listener takes. Clients send well under 2 KiB, post-quantum key
// shares included; the protocol allows 128 KiB.
inline constexpr size_t kLongestClientHello = 16 * 1024;

// Waits until the client's hello is in the socket's queue, as many bytes as it announces (so
// that the library reads the hello at once). A hello that announces more than
// kLongestClientHello bytes is refused. Whatever does not start a hello goes on to the library,
// which tells what is wrong with it; so does a client that ends or fails first. The wait ends
// too when the socket is closed (by the client's deadline), which its caller knows of.
asio::awaitable<Error> awaitClientHello(asio::ip::tcp::socket& socket);

}  // namespace quorvelin
