#include "net/socket_wait.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace quorvelin {

asio::awaitable<std::error_code> waitSocketReadable(asio::ip::tcp::socket& socket, bool drained) {
  std::error_code ec;
  if (!drained && socket.available(ec) > 0) co_return std::error_code();
  auto [waitError] = co_await socket.async_wait(asio::socket_base::wait_read,
                                                asio::experimental::as_tuple(asio::use_awaitable));
  co_return waitError;
}

}  // namespace quorvelin
