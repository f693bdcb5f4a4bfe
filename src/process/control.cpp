/*
 * Turns the handover to a new daemon process, and its answer, into short text messages: a word,
 * perhaps a value, perhaps a descriptor. Everything passes through sendMessage and receiveMessage,
 * which retry interrupted calls and pack or unpack the descriptor. A handover names the
 * configuration file first, then sends the control socket if there is one, ticket keys and
 * listeners, and closes with "end"; back comes "ready" or "exit" with a status.
 */
#include "process/control.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

namespace quorvelin {

namespace {

// Enough for a listen address or an error text; longer ones are cut.
constexpr size_t kLongestMessage = 4096;

// Splits at the first space only, so a value may hold spaces itself: "exit 2" gives "exit" and
// rest "2", while "end" leaves rest empty. Both views point into text and must not outlive it.
std::string_view firstWord(std::string_view text, std::string_view& rest) {
  const size_t space = text.find(' ');
  rest = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
  return text.substr(0, space);
}

// An exit status as a daemon process sends it.
bool parseStatus(std::string_view text, int& status) {
  // Parsing stops at the first non-digit, so the end check refuses "12x"; "256" parses whole but
  // fails the range.
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), status);
  return failure == std::errc() && end == text.data() + text.size() && status >= 0 && status <= 255;
}

}  // namespace

Error sendServing(int socket) { return sendMessage(socket, "ready"); }

Error sendExitStatus(int socket, int status) {
  return sendMessage(socket, "exit " + std::to_string(status));
}

StartOutcome receiveStartOutcome(int socket) {
  StartOutcome outcome;
  std::optional<ControlMessage> message;
  // A receive error, a closed socket and an unknown word all give the same outcome: not serving,
  // no status.
  if (receiveMessage(socket, message) || !message) return outcome;
  std::string_view rest;
  const std::string_view kind = firstWord(message->text, rest);
  int status = 0;
  if (kind == "ready") {
    outcome.serving = true;
  } else if (kind == "exit" && parseStatus(rest, status)) {
    outcome.exitStatus = status;
  }
  return outcome;
}

Error sendMessage(int socket, const std::string& text, int fd) {
  const std::string_view sent = std::string_view(text).substr(0, kLongestMessage);
  iovec data{const_cast<char*>(sent.data()), sent.size()};
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  if (fd >= 0) {
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    cmsghdr* rights = CMSG_FIRSTHDR(&header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    // The length leaves out the trailing padding that CMSG_SPACE counts: on 64-bit Linux 20 bytes
    // against 24.
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
  }
  // Without MSG_NOSIGNAL a peer that has gone would raise SIGPIPE, which by default ends the
  // process, instead of giving an error.
  while (::sendmsg(socket, &header, MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) return Error::fromErrno(errno, "sendmsg", "control socket");
  }
  return {};
}

Error receiveMessage(int socket, std::optional<ControlMessage>& message) {
  std::array<char, kLongestMessage> text{};
  iovec data{text.data(), text.size()};
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  header.msg_control = control.data();
  header.msg_controllen = control.size();
  ssize_t got = 0;
  while ((got = ::recvmsg(socket, &header, MSG_CMSG_CLOEXEC)) < 0) {
    if (errno != EINTR) return Error::fromErrno(errno, "recvmsg", "control socket");
  }
  message.reset();
  OwnedFd fd;
  for (cmsghdr* part = CMSG_FIRSTHDR(&header); part; part = CMSG_NXTHDR(&header, part)) {
    if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS) continue;
    int passed = -1;
    std::memcpy(&passed, CMSG_DATA(part), sizeof passed);
    fd = OwnedFd(passed);
  }
  // Zero bytes mean the end of the stream unless a descriptor came along, so an empty text without
  // one reads as a closed peer.
  if (got == 0 && !fd) return {};
  message = ControlMessage{std::string(text.data(), static_cast<size_t>(got)), std::move(fd)};
  return {};
}

Error sendDaemonStart(int socket, const DaemonStart& start) {
  if (Error err = sendMessage(socket, "config " + start.configFile)) return err;
  if (start.control) {
    if (Error err = sendMessage(socket, "control", start.control.get())) return err;
  }
  for (const std::string& key : start.ticketKeys) {
    if (Error err = sendMessage(socket, "ticket-key " + key)) return err;
  }
  for (const ListenerSlot& slot : start.listeners) {
    // A slot without a socket is still sent, with its error: runDaemon finds the metrics listener
    // by its position after the tunnels, and a dropped slot would shift it.
    const Error err = slot.fd ? sendMessage(socket, "listener " + slot.key, slot.fd.get())
                              : sendMessage(socket, "failed " + slot.error);
    if (err) return err;
  }
  return sendMessage(socket, "end");
}

Error receiveDaemonStart(int socket, DaemonStart& start) {
  for (;;) {
    std::optional<ControlMessage> message;
    if (Error err = receiveMessage(socket, message)) return err;
    // The stream ended before "end", so start may be only partly filled.
    if (!message) return Error("control socket: the starting process went away");
    std::string_view rest;
    const std::string_view kind = firstWord(message->text, rest);
    if (kind == "end") return {};
    if (kind == "config") {
      start.configFile = std::string(rest);
    } else if (kind == "ticket-key") {
      start.ticketKeys.emplace_back(rest);
    } else if (kind == "control" && message->fd) {
      start.control = std::move(message->fd);
    } else if (kind == "listener" && message->fd) {
      start.listeners.push_back({std::string(rest), std::move(message->fd), {}});
    } else if (kind == "failed") {
      start.listeners.push_back({{}, OwnedFd(), std::string(rest)});
    } else {
      return Error("control socket: unexpected message \"" + message->text + "\"");
    }
  }
}

}  // namespace quorvelin
