#pragma once

// What passes between the processes of one service over Unix sockets: the starting process hands
// a new daemon process its listening sockets and learns when it serves, and a reload asks the
// running daemon process for its listening sockets and then tells it to drain. Each message is
// one datagram of a SOCK_SEQPACKET socket, a line of text with at most one descriptor.

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/owned_fd.h"
#include "tunnel/listeners.h"

namespace quorvelin {

struct ControlMessage {
  std::string text;
  OwnedFd fd;
};

// Sends one message; the descriptor, when there is one, travels with it.
Error sendMessage(int socket, const std::string& text, int fd = -1);
// The next message; none at the end of the stream.
Error receiveMessage(int socket, std::optional<ControlMessage>& message);

Error sendDaemonStart(int socket, const DaemonStart& start);
Error receiveDaemonStart(int socket, DaemonStart& start);

// What a new daemon process tells the process that started it once: that it serves, or the
// status it ends with before it serves. None where it ended without a word.
Error sendServing(int socket);
Error sendExitStatus(int socket, int status);
struct StartOutcome {
  bool serving = false;
  std::optional<int> exitStatus;
};
StartOutcome receiveStartOutcome(int socket);

// The environment variable that names the descriptor of a new daemon process's channel to the
// process that started it.
inline constexpr char kStartChannelVariable[] = "QUORVELIN_START_FD";
inline constexpr int kStartChannelFd = 3;

}  // namespace quorvelin
