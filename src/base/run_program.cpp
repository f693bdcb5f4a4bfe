/*
 * Runs a program to its end and captures its standard output, while its standard input and
 * standard error are tied to /dev/null. lookPath finds the file, posix_spawn starts it, and the
 * parent reads the pipe until it closes before waitForExit collects the status. The caller's
 * output is set only when the program exits with status 0.
 */
#include "base/run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/paths.h"

extern char** environ;

namespace quorvelin {

namespace {

// Ties the file actions to a scope, so that each return after their setup destroys them. Copies
// are barred because two objects would destroy the same actions.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

Error waitForExit(pid_t child, const std::string& program) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return Error::fromErrno(errno, "wait", program);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  // Without WUNTRACED or WCONTINUED, waitpid reports only ended children, so what is left here is
  // death by a signal.
  return Error("signal: " + std::to_string(WTERMSIG(status)));
}

}  // namespace

Error runAndCapture(const std::string& program, const std::vector<std::string>& arguments,
                    std::string& output) {
  std::string path;
  if (Error err = lookPath(program, path)) return err;

  int pipeEnds[2];
  // Close-on-exec keeps the pipe out of programs that other threads start meanwhile; a write end
  // held there would delay the end of file.
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return Error::fromErrno(errno, "pipe", program);
  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  // The duplicate does not inherit close-on-exec, so the program keeps it as its standard output.
  posix_spawn_file_actions_adddup2(actions.get(), pipeEnds[1], 1);
  posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t child = 0;
  const int spawnFailure =
      posix_spawn(&child, path.c_str(), actions.get(), nullptr, argv.data(), environ);
  ::close(pipeEnds[1]);
  // posix_spawn returns the error number instead of setting errno.
  if (spawnFailure != 0) {
    ::close(pipeEnds[0]);
    return Error::fromErrno(spawnFailure, "fork/exec", path);
  }
  std::string captured;
  char buffer[4096];
  // Reading comes before waiting: a child with more output than the pipe holds would block and
  // never exit.
  for (;;) {
    const ssize_t got = ::read(pipeEnds[0], buffer, sizeof buffer);
    if (got > 0) {
      captured.append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipeEnds[0]);
  if (Error err = waitForExit(child, path)) return err;
  output = std::move(captured);
  return {};
}

}  // namespace quorvelin
