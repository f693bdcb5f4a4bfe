/*
 * Sends state texts as single datagrams to the socket that NOTIFY_SOCKET names. The variable is
 * read anew on each call, and a new socket is opened for each message.
 */
#include "base/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/owned_fd.h"

namespace quorvelin {

namespace {

// The service manager's socket, where one listens; null elsewhere.
const char* notifySocket() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  // Takes a path from the root or an abstract name, marked by '@'. Anything else counts as no
  // listener.
  if (name == nullptr || (name[0] != '/' && name[0] != '@')) return nullptr;
  return name;
}

}  // namespace

bool serviceManagerListens() { return notifySocket() != nullptr; }

void notifyServiceManager(std::string_view state) {
  const char* name = notifySocket();
  if (name == nullptr) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(name);
  // A name must leave at least one byte of sun_path free, so a path keeps its ending zero byte.
  if (length >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, name, length);
  if (name[0] == '@') address.sun_path[0] = '\0';  // an abstract socket
  const OwnedFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return;
  // The size covers just the name's bytes: in an abstract name, trailing zero bytes would count as
  // part of it and lead to another socket.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  (void)::sendto(socket.get(), state.data(), state.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address), size);
}

}  // namespace quorvelin
