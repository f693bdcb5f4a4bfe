#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/ip/tcp.hpp>
#include <system_error>
#include <utility>

#include "net/asio_internals.h"

namespace quorvelin {

// Waits for the socket's next readiness in that direction. Where the caller has just found the
// socket empty or full (`justFound`), the socket's registration with the event loop is kept (see
// whenReadyAgain), on the Asio versions that allow it; else the kernel is asked afresh, as
// Asio's async_wait does (and, on those versions, with a smaller operation than Asio's). Cancelled
// with the token's cancellation slot (a coroutine's, for one).
template <typename Socket, typename CompletionToken>
auto nextReadiness(Socket& socket, asio::socket_base::wait_type direction, bool justFound,
                   CompletionToken&& token);

#if QUORVELIN_ASIO_INTERNALS
// whenReadyAgain as an asynchronous operation: co_await readyAgain(socket, direction, token).
template <typename Socket, typename CompletionToken>
auto readyAgain(Socket& socket, asio::socket_base::wait_type direction, bool justFound,
                CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(std::error_code)>(
      [&socket, direction, justFound](auto handler) {
        const asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
        whenReadyAgain(
            socket, direction, justFound,
            [handler = std::move(handler)](std::error_code ec) mutable { std::move(handler)(ec); },
            slot);
      },
      token);
}
#endif

template <typename Socket, typename CompletionToken>
auto nextReadiness(Socket& socket, asio::socket_base::wait_type direction, bool justFound,
                   CompletionToken&& token) {
#if QUORVELIN_ASIO_INTERNALS
  return readyAgain(socket, direction, justFound, std::forward<CompletionToken>(token));
#else
  (void)justFound;
  return socket.async_wait(direction, std::forward<CompletionToken>(token));
#endif
}

}  // namespace quorvelin
