/*
 * Runs a function under other ids in a forked child and brings its text result back through a
 * pipe.
 */
#include "support/run_as.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvelin {

Ids nobodyIds() {
  const passwd* entry = ::getpwnam("nobody");
  if (entry == nullptr) return {65534, 65534};
  return {entry->pw_uid, entry->pw_gid};
}

bool becomeUser(Ids ids, const std::vector<gid_t>& groups) {
  // The user id goes last, since without root the process could no longer set its groups.
  return ::setgroups(groups.size(), groups.data()) == 0 && ::setgid(ids.gid) == 0 &&
         ::setuid(ids.uid) == 0;
}

std::string runAs(Ids ids, const std::vector<gid_t>& groups,
                  const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const std::string result = becomeUser(ids, groups) ? body() : "could not change ids";
    [[maybe_unused]] const ssize_t written = ::write(fds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string result;
  char buffer[4096];
  ssize_t got;
  // The loop ends when the child exits and so closes the last write end. Reading before waitpid
  // matters: a result larger than the pipe would otherwise block the child while the parent waits
  // for it.
  while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) {
    result.append(buffer, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  return result;
}

std::string runAs(Ids ids, const std::function<std::string()>& body) {
  return runAs(ids, {}, body);
}

}  // namespace quorvelin
