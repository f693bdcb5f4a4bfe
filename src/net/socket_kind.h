#pragma once

namespace quorvelin {

// What a descriptor is, asked of the kernel: a TCP socket over IPv4 or IPv6 that listens, one
// that does not, or anything else.
enum class TcpSocketKind { none, connection, listener };
TcpSocketKind tcpSocketKind(int fd);

}  // namespace quorvelin
