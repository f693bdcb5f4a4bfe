#include "process/procattr.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

extern char** environ;

namespace quorvelin {

const std::string_view procattrRevision = "$Rev: 5347 $";

namespace {

// Everything the child needs, prepared before the fork: between fork and exec only
// async-signal-safe calls are made.
struct ChildPlan {
  const char* path = nullptr;
  std::vector<char*> argv;
  char** envp = nullptr;
  ProcAttr attr;
  bool dropGroups = false;
  rlim_t descriptorLimit = 0;
  int statusFd = -1;
};

constexpr int kChannelFd = 3;

void writeWord(int statusFd, int word) {
  while (::write(statusFd, &word, sizeof word) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void failChild(int statusFd, int failure) {
  writeWord(statusFd, failure);
  ::_exit(127);
}

// Marks every descriptor above 2 close-on-exec, the status pipe included, so that exec passes
// on the standard descriptors alone and closes the pipe as the sign of success.
bool markDescriptorsCloseOnExec(rlim_t limit) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return true;
  // Kernels before 5.11 know no such flag.
  for (rlim_t fd = 3; fd < limit; ++fd) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC) != 0) {
      return false;
    }
  }
  return true;
}

// Moves the channel to its descriptor, open across the exec.
bool placeChannel(int channelFd) {
  if (channelFd < 0) return true;
  if (channelFd == kChannelFd) return ::fcntl(kChannelFd, F_SETFD, 0) == 0;
  return ::dup2(channelFd, kChannelFd) == kChannelFd;
}

// The status pipe carries the pid of the process that runs the program first, then closes
// without a word once the program runs, or carries the errno of the step that failed.
[[noreturn]] void runChild(ChildPlan& plan) {
  writeWord(plan.statusFd, ::getpid());
  // The status pipe must not sit where the channel goes.
  if (plan.statusFd == kChannelFd) {
    plan.statusFd = ::fcntl(kChannelFd, F_DUPFD_CLOEXEC, kChannelFd + 1);
    if (plan.statusFd < 0) ::_exit(127);
  }
  if (!markDescriptorsCloseOnExec(plan.descriptorLimit)) failChild(plan.statusFd, errno);
  if (!placeChannel(plan.attr.channelFd)) failChild(plan.statusFd, errno);
  if (::setsid() < 0) failChild(plan.statusFd, errno);
  // The group list first: it needs the privilege that the id changes give up.
  if (plan.dropGroups && ::setgroups(0, nullptr) != 0) failChild(plan.statusFd, errno);
  if (::setgid(plan.attr.gid) != 0) failChild(plan.statusFd, errno);
  if (::setuid(plan.attr.uid) != 0) failChild(plan.statusFd, errno);
  // Nothing the program runs may gain privileges: it serves outside input with every key.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) failChild(plan.statusFd, errno);
  ::execve(plan.path, plan.argv.data(), plan.envp);
  failChild(plan.statusFd, errno);
}

// The parent of a detached program ends as soon as the program's process exists.
[[noreturn]] void runDetachingParent(ChildPlan& plan) {
  const pid_t grandchild = ::fork();
  if (grandchild == 0) runChild(plan);
  if (grandchild < 0) {
    writeWord(plan.statusFd, -1);  // in place of a pid
    failChild(plan.statusFd, errno);
  }
  ::_exit(0);
}

// How far the fallback marking goes when the limit is unknown or unlimited.
constexpr rlim_t kAssumedDescriptorLimit = 65536;

rlim_t descriptorLimit() {
  struct rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kAssumedDescriptorLimit;
  }
  return limit.rlim_cur;
}

bool readWord(int fd, int& word) {
  for (;;) {
    const ssize_t got = ::read(fd, &word, sizeof word);
    if (got == static_cast<ssize_t>(sizeof word)) return true;
    if (got >= 0 || errno != EINTR) return false;
  }
}

void reap(pid_t child) {
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Waits for the program to execute, and learns which process runs it. A detached program's
// parent ends at once and is reaped here; a program that failed to start is reaped where it is
// this process's child.
Error awaitExec(int fd, pid_t child, bool detached, const std::string& path, int& pid) {
  int runner = -1;
  const bool reported = readWord(fd, runner);
  if (detached) reap(child);
  int failure = 0;
  if (!readWord(fd, failure)) {
    if (reported && runner > 0) {
      pid = runner;
      return {};
    }
    failure = EIO;  // ended before it said anything
  }
  if (!detached) reap(child);
  return Error::fromErrno(failure, "fork/exec", path);
}

}  // namespace

Error startProcess(const std::string& path, const std::vector<std::string>& args,
                   const ProcAttr& attr, int& pid) {
  ChildPlan plan;
  plan.path = path.c_str();
  for (const std::string& arg : args) plan.argv.push_back(const_cast<char*>(arg.c_str()));
  plan.argv.push_back(nullptr);
  std::vector<std::string> environment;
  std::vector<char*> envp;
  if (attr.channelFd >= 0) {
    const std::string prefix = std::string(attr.channelVariable) + "=";
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::string_view(*entry).starts_with(prefix)) continue;
      environment.emplace_back(*entry);
    }
    environment.push_back(prefix + std::to_string(kChannelFd));
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    plan.envp = envp.data();
  } else {
    plan.envp = environ;
  }
  plan.attr = attr;
  plan.dropGroups = ::geteuid() == 0;
  plan.descriptorLimit = descriptorLimit();

  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return Error::fromErrno(errno, "fork/exec", path);
  plan.statusFd = status[1];
  const pid_t child = ::fork();
  if (child == 0) attr.detach ? runDetachingParent(plan) : runChild(plan);
  const int forkFailure = errno;
  ::close(status[1]);
  if (child < 0) {
    ::close(status[0]);
    return Error::fromErrno(forkFailure, "fork/exec", path);
  }
  const Error err = awaitExec(status[0], child, attr.detach, path, pid);
  ::close(status[0]);
  return err;
}

Error keepMemoryPrivate() {
  const struct rlimit noCore{};
  if (::setrlimit(RLIMIT_CORE, &noCore) != 0) return Error::fromErrno(errno, "setrlimit", "core");
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return Error::fromErrno(errno, "prctl", "dumpable");
  }
  return {};
}

}  // namespace quorvelin
