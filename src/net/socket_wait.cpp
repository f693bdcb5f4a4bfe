/*
 * Answers from the kernel's byte count; a failed query counts as none.
 */
#include "net/socket_wait.h"

namespace quorvelin {

bool bytesQueued(asio::ip::tcp::socket& socket, bool drained) {
  std::error_code ec;
  return !drained && socket.available(ec) > 0;
}

}  // namespace quorvelin
