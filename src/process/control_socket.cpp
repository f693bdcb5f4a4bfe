#include "process/control_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "base/format.h"
#include "net/address.h"
#include "net/socket_kind.h"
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

// A request or a reply that does not come within this ends the exchange: an idle peer must not
// hold a reload, or the daemon's answers to every later one. The daemon answers one peer at a
// time, so a reload waits for its reply long enough for an idle peer before it to be let go.
constexpr int kRequestSeconds = 3;
constexpr int kReplySeconds = 10;
// More messages than a running daemon process sends in its answer: one per listen address and
// one per ticket key (three, or a key file's).
constexpr size_t kMostMessages = 65536;

// The folder must be this user's own (or root's) and closed to others, or another user could
// stand in for the daemon process.
Error checkFolder(const std::string& folder, bool rootMayOwn) {
  struct stat info{};
  if (::lstat(folder.c_str(), &info) != 0) return Error::fromErrno(errno, "lstat", folder);
  const bool owned = info.st_uid == ::geteuid() || (rootMayOwn && info.st_uid == 0);
  if (!S_ISDIR(info.st_mode) || !owned || (info.st_mode & 0077) != 0) {
    return Error(folder + " is not a folder of this user's alone");
  }
  return {};
}

// The folder, made where missing.
Error prepareFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error::fromErrno(errno, "mkdir", folder);
  }
  return checkFolder(folder, false);
}

void limitWaits(int socket, int seconds) {
  const timeval limit{seconds, 0};
  (void)::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

std::optional<uid_t> peerUser(int connection) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return std::nullopt;
  return peer.uid;
}

// A descriptor handed over for the listen address `key` ("host:port", or "metrics host:port")
// must be a listening TCP socket on that port, and on that address where the key names one by
// number: it goes to a new daemon process that serves clients on it.
Error checkHandedListener(std::string_view key, int fd) {
  const auto refuse = [&](std::string_view why) {
    return Error(Sprintf("control socket: the listener handed over for %s %s",
                         {std::string(key), std::string(why)}));
  };
  if (tcpSocketKind(fd) != TcpSocketKind::listener) return refuse("is no listening TCP socket");
  std::string_view address = key;
  if (address.starts_with(kMetricsPrefix)) address.remove_prefix(kMetricsPrefix.size());
  HostPort named;
  if (splitHostPort(address, named)) return refuse("has no address");
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    return refuse("has no address");
  }
  asio::ip::tcp::endpoint bound;
  std::memcpy(bound.data(), &local, std::min<size_t>(size, bound.capacity()));
  bound.resize(size);
  std::error_code notNumeric;
  const asio::ip::address literal = asio::ip::make_address(named.host, notNumeric);
  if (bound.port() != named.port || (!notNumeric && bound.address() != literal)) {
    return refuse("is bound to another address");
  }
  return {};
}

// Root, and the daemon's own user, may steer it.
bool trustedPeer(int connection) {
  const std::optional<uid_t> user = peerUser(connection);
  return user && (*user == 0 || *user == ::geteuid());
}

Error socketAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return Error("control socket name too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size());
  return {};
}

constexpr std::string_view kCredential = "credential ";

void answer(int connection, std::chrono::seconds drainLimit, const StartCredentials& credentials) {
  for (;;) {
    std::optional<ControlMessage> request;
    if (receiveMessage(connection, request) || !request) return;
    if (request->text.starts_with(kCredential)) {
      const auto found = credentials.find(request->text.substr(kCredential.size()));
      const std::string reply = found == credentials.end()
                                    ? std::string("no-credential")
                                    : std::string(kCredential) + found->second;
      if (sendMessage(connection, reply)) return;
    } else if (request->text == "listeners") {
      for (const ListenerSlot& slot : ListenerRegistry::instance().copies()) {
        if (sendMessage(connection, "listener " + slot.key, slot.fd.get())) return;
      }
      for (const TicketKey& key : currentTicketKeys()) {
        if (sendMessage(connection, "ticket-key " + key.text())) return;
      }
      if (sendMessage(connection, "end")) return;
    } else if (request->text == "drain") {
      // Answered once no worker here accepts: the reload's success then means every later
      // client meets the new configuration.
      ListenerRegistry::instance().stopAccepting();
      (void)sendMessage(connection, "draining");
      exitOnceDrained(drainLimit);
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

void serveControlSocket(OwnedFd socket, std::chrono::seconds drainLimit,
                        StartCredentials credentials) {
  std::thread([socket = std::move(socket), drainLimit, credentials = std::move(credentials)] {
    for (;;) {
      const OwnedFd connection(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // out of descriptors
        continue;
      }
      limitWaits(connection.get(), kRequestSeconds);
      if (trustedPeer(connection.get())) answer(connection.get(), drainLimit, credentials);
    }
  }).detach();
}

Error RunningDaemon::connect(const std::string& path, RunningDaemon& daemon) {
  // Under systemd the unit's RuntimeDirectory=, which is root's: the reload runs as root too.
  if (Error err = checkFolder(path.substr(0, path.rfind('/')), true)) return err;
  sockaddr_un address{};
  if (Error err = socketAddress(path, address)) return err;
  daemon.socket_ = OwnedFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!daemon.socket_) return Error::fromErrno(errno, "socket", path);
  if (::connect(daemon.socket_.get(), reinterpret_cast<const sockaddr*>(&address),
                sizeof address) != 0) {
    return Error::fromErrno(errno, "connect", path);
  }
  const std::optional<uid_t> user = peerUser(daemon.socket_.get());
  if (!user || (*user != 0 && *user != ::geteuid())) {
    return Error(path + " is answered by a process of another user");
  }
  limitWaits(daemon.socket_.get(), kReplySeconds);
  return {};
}

Error RunningDaemon::listeners(std::vector<ListenerSlot>& slots,
                               std::vector<std::string>& ticketKeys) {
  if (Error err = sendMessage(socket_.get(), "listeners")) return err;
  for (size_t received = 0; received < kMostMessages; ++received) {
    std::optional<ControlMessage> message;
    if (Error err = receiveMessage(socket_.get(), message)) return err;
    if (!message) return Error("control socket: the daemon process went away");
    if (message->text == "end") return {};
    constexpr std::string_view kTicketKey = "ticket-key ";
    if (message->text.starts_with(kTicketKey)) {
      std::string text = message->text.substr(kTicketKey.size());
      TicketKey key;
      if (TicketKey::fromText(text, key)) return Error("control socket: a ticket key is malformed");
      ticketKeys.push_back(std::move(text));
      continue;
    }
    constexpr std::string_view kListener = "listener ";
    if (message->text.starts_with(kListener) && message->fd) {
      std::string key = message->text.substr(kListener.size());
      if (Error err = checkHandedListener(key, message->fd.get())) return err;
      slots.push_back({std::move(key), std::move(message->fd), {}});
    }
  }
  return Error("control socket: more messages than any daemon process sends");
}

Error RunningDaemon::credential(std::string_view name, std::optional<std::string>& text) {
  if (Error err = sendMessage(socket_.get(), std::string(kCredential) + std::string(name))) {
    return err;
  }
  std::optional<ControlMessage> reply;
  if (Error err = receiveMessage(socket_.get(), reply)) return err;
  if (!reply) return Error("control socket: the daemon process went away");
  if (reply->text.starts_with(kCredential)) text = reply->text.substr(kCredential.size());
  return {};
}

Error RunningDaemon::drain() {
  if (Error err = sendMessage(socket_.get(), "drain")) return err;
  std::optional<ControlMessage> reply;
  if (Error err = receiveMessage(socket_.get(), reply)) return err;
  if (!reply || reply->text != "draining") return Error("control socket: the daemon did not drain");
  return {};
}

}  // namespace quorvelin
