/*
 * Classifies a descriptor by asking the kernel for one socket option after another, stopping at
 * the first answer that rules out TCP.
 */
#include "net/socket_kind.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace quorvelin {

namespace {

int socketOption(int fd, int option) {
  int value = -1;
  socklen_t size = sizeof value;
  // -1 equals none of the values compared below, so a descriptor that is no socket ends as none.
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &size) != 0) return -1;
  return value;
}

}  // namespace

TcpSocketKind tcpSocketKind(int fd) {
  const int domain = socketOption(fd, SO_DOMAIN);
  if ((domain != AF_INET && domain != AF_INET6) || socketOption(fd, SO_TYPE) != SOCK_STREAM ||
      socketOption(fd, SO_PROTOCOL) != IPPROTO_TCP) {
    return TcpSocketKind::none;
  }
  return socketOption(fd, SO_ACCEPTCONN) == 1 ? TcpSocketKind::listener : TcpSocketKind::connection;
}

}  // namespace quorvelin
