#include "process/control_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "process/control.h"
#include "tls/ticket_keys.h"
#include "tunnel/drain.h"

namespace quorvelin {

namespace {

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// systemd's RuntimeDirectory= where the unit has one; /run for root; else a folder of the user's
// own in the user's run-time folder, or in /tmp (not TMPDIR: the reload must find it whatever
// TMPDIR says).
std::string controlFolder() {
  std::string runtime = environmentValue("RUNTIME_DIRECTORY");
  if (!runtime.empty()) return runtime.substr(0, runtime.find(':'));
  if (::geteuid() == 0) return "/run/quorvelin";
  const std::string userRuntime = environmentValue("XDG_RUNTIME_DIR");
  if (!userRuntime.empty()) return userRuntime + "/quorvelin";
  return "/tmp/quorvelin-control-" + std::to_string(::geteuid());
}

// FNV-1a: a short, stable name for any configuration file name.
std::string nameOf(const std::string& configFile) {
  uint64_t hash = 14695981039346656037ULL;
  for (const unsigned char c : configFile) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// The folder, made where missing: it must be this user's own and closed to others, or another
// user could stand in for the daemon process.
Error prepareFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error::fromErrno(errno, "mkdir", folder);
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return Error::fromErrno(errno, "lstat", folder);
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 0077) != 0) {
    return Error(folder + " is not a folder of this user's alone");
  }
  return {};
}

Error socketAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return Error("control socket name too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size());
  return {};
}

// Root, and the daemon's own user, may steer it.
bool trustedPeer(int connection) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == 0 || peer.uid == ::geteuid();
}

void answer(int connection, std::chrono::seconds drainLimit) {
  for (;;) {
    std::optional<ControlMessage> request;
    if (receiveMessage(connection, request) || !request) return;
    if (request->text == "listeners") {
      for (const ListenerSlot& slot : ListenerRegistry::instance().copies()) {
        if (sendMessage(connection, "listener " + slot.key, slot.fd.get())) return;
      }
      for (const TicketKey& key : currentTicketKeys()) {
        if (sendMessage(connection, "ticket-key " + key.text())) return;
      }
      if (sendMessage(connection, "end")) return;
    } else if (request->text == "drain") {
      (void)sendMessage(connection, "draining");
      drainAndExit(drainLimit);
    } else {
      return;
    }
  }
}

}  // namespace

std::string controlSocketPath(const std::string& configFile) {
  return controlFolder() + "/control-" + nameOf(configFile) + ".sock";
}

Error PendingControlSocket::open(const std::string& path, PendingControlSocket& pending) {
  const std::string folder = path.substr(0, path.rfind('/'));
  if (Error err = prepareFolder(folder)) return err;
  pending.path_ = path;
  pending.pendingPath_ = path + "." + std::to_string(::getpid());
  sockaddr_un address{};
  if (Error err = socketAddress(pending.pendingPath_, address)) return err;
  pending.socket_ = OwnedFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!pending.socket_) return Error::fromErrno(errno, "socket", path);
  ::unlink(pending.pendingPath_.c_str());
  if (::bind(pending.socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
      0) {
    return Error::fromErrno(errno, "bind", pending.pendingPath_);
  }
  if (::chmod(pending.pendingPath_.c_str(), 0600) != 0 || ::listen(pending.socket_.get(), 8) != 0) {
    return Error::fromErrno(errno, "listen", pending.pendingPath_);
  }
  return {};
}

PendingControlSocket::~PendingControlSocket() { discard(); }

void PendingControlSocket::discard() {
  if (!pendingPath_.empty()) ::unlink(pendingPath_.c_str());
  pendingPath_.clear();
}

Error PendingControlSocket::publish() {
  if (pendingPath_.empty()) return {};
  if (::rename(pendingPath_.c_str(), path_.c_str()) != 0) {
    return Error::fromErrno(errno, "rename", pendingPath_);
  }
  pendingPath_.clear();
  return {};
}

void serveControlSocket(OwnedFd socket, std::chrono::seconds drainLimit) {
  std::thread([socket = std::move(socket), drainLimit] {
    for (;;) {
      const OwnedFd connection(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // out of descriptors
        continue;
      }
      if (trustedPeer(connection.get())) answer(connection.get(), drainLimit);
    }
  }).detach();
}

Error RunningDaemon::connect(const std::string& path, RunningDaemon& daemon) {
  sockaddr_un address{};
  if (Error err = socketAddress(path, address)) return err;
  daemon.socket_ = OwnedFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!daemon.socket_) return Error::fromErrno(errno, "socket", path);
  if (::connect(daemon.socket_.get(), reinterpret_cast<const sockaddr*>(&address),
                sizeof address) != 0) {
    return Error::fromErrno(errno, "connect", path);
  }
  return {};
}

Error RunningDaemon::listeners(std::vector<ListenerSlot>& slots,
                               std::vector<std::string>& ticketKeys) {
  if (Error err = sendMessage(socket_.get(), "listeners")) return err;
  for (;;) {
    std::optional<ControlMessage> message;
    if (Error err = receiveMessage(socket_.get(), message)) return err;
    if (!message) return Error("control socket: the daemon process went away");
    if (message->text == "end") return {};
    constexpr std::string_view kTicketKey = "ticket-key ";
    if (message->text.starts_with(kTicketKey)) {
      ticketKeys.push_back(message->text.substr(kTicketKey.size()));
      continue;
    }
    constexpr std::string_view kListener = "listener ";
    if (message->text.starts_with(kListener) && message->fd) {
      slots.push_back({message->text.substr(kListener.size()), std::move(message->fd), {}});
    }
  }
}

Error RunningDaemon::drain() {
  if (Error err = sendMessage(socket_.get(), "drain")) return err;
  std::optional<ControlMessage> reply;
  if (Error err = receiveMessage(socket_.get(), reply)) return err;
  if (!reply || reply->text != "draining") return Error("control socket: the daemon did not drain");
  return {};
}

}  // namespace quorvelin
