#include "process/procattr.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace quorvelin {
namespace {

// The parent process id of a running process, from the kernel's account of it.
pid_t parentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t end = line.rfind(')');
  if (end == std::string::npos) return -1;
  char state = 0;
  int parent = -1;
  if (std::sscanf(line.c_str() + end + 1, " %c %d", &state, &parent) != 2) return -1;
  return parent;
}

// This process's own ids, so that no privilege is needed.
ProcAttr ownIds(bool detach) {
  ProcAttr attr{static_cast<uint32_t>(::getuid()), static_cast<uint32_t>(::getgid())};
  attr.detach = detach;
  return attr;
}

// A program started plainly is this process's child; detached, its parent has ended before
// startProcess returns, so that it belongs to whoever reaps orphans (a service manager). Either
// way the pid returned is the program's own.
TEST(StartProcessTest, ADetachedProgramIsNoChildOfTheStarter) {
  for (const bool detach : {false, true}) {
    SCOPED_TRACE(detach ? "detached" : "plain");
    int pid = 0;
    ASSERT_FALSE(startProcess("/bin/sleep", {"sleep", "30"}, ownIds(detach), pid));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(parentOf(pid) == ::getpid(), !detach);
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, "sleep");
    ::kill(pid, SIGKILL);
    if (!detach) ::waitpid(pid, nullptr, 0);
  }
}

// The failure of the step that runs the program comes back from a detached start too.
TEST(StartProcessTest, AFailureToExecuteIsReportedEitherWay) {
  for (const bool detach : {false, true}) {
    SCOPED_TRACE(detach ? "detached" : "plain");
    int pid = 0;
    const Error err = startProcess("/nonexistent/program", {"program"}, ownIds(detach), pid);
    EXPECT_EQ(err.text(), "fork/exec /nonexistent/program: no such file or directory");
  }
}

}  // namespace
}  // namespace quorvelin
