#include "process/handoff.h"

#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <optional>

#include "base/console.h"
#include "base/format.h"
#include "base/locations.h"
#include "base/notify.h"
#include "base/options.h"
#include "base/temp_files.h"
#include "config/config_json.h"
#include "process/control.h"
#include "process/procattr.h"

namespace quorvelin {

namespace {

constexpr std::string_view kHandOffPrefix = "quorvelin-";
constexpr mode_t kHandOffMode = 0600;

// Ends the process with the message when err is set, removing the hand-off file first when one
// was created.
void abortRemovingFile(const Error& err, const std::string& path, std::string_view message) {
  if (!err) return;
  // Deletion comes before the check of err below, which ends the process. An empty path means that
  // no file was created.
  if (!path.empty()) {
    CheckError(DeleteTempFiles(path), false, -1, optMono,
               "Failed to delete temporary configuration file %s.", {path});
  }
  CheckError(err, true, 4, optMono, message);
}

// Waits for the daemon process to say that it serves, or to end: its exit status then, from the
// kernel where it is this process's child, else from its own word; a detached daemon process
// that ended without a word is a failure to start.
int awaitServing(int channel, int pid, bool detached) {
  const StartOutcome outcome = receiveStartOutcome(channel);
  if (outcome.serving) return 0;
  if (detached) {
    if (outcome.exitStatus) return *outcome.exitStatus;
    CheckError(Error("the daemon process ended before it served"), false, -1, optMono,
               "Failed to start daemon process.");
    return 4;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 4;
  }
  // Ended by a stop signal before it served, it ends with 0 as it always does.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  CheckError(Error(Sprintf("the daemon process ended by signal %d",
                           {static_cast<int64_t>(WTERMSIG(status))})),
             false, -1, optMono, "Failed to start daemon process.");
  return 4;
}

}  // namespace

Error handOffText(const Config& config, std::string& text) {
  try {
    text = writeJson(toJson(config), 1);
  } catch (const Json::exception& e) {
    return Error(json_detail::readerMessage(e));
  }
  return {};
}

HandOff prepareHandOff(Config& config) {
  if (config.User.empty()) {
    std::string name;
    CheckError(currentUserName(name), true, 4, optMono, "Failed to get current user.");
    // Stored before the text is made, so that the daemon reads the same user name from the file.
    config.User = name;
  }
  HandOff handOff;
  CheckError(GetUserIds(config.User, config.Group, handOff.uid, handOff.gid), true, 4, optMono,
             "Failed to get user %s information.", {config.User});
  CheckError(handOffText(config, handOff.text), true, 4, optMono,
             "Failed to convert configuration.");
  return handOff;
}

std::vector<std::string> daemonArguments(const std::string& executable,
                                         const std::string& handOffPath) {
  std::vector<std::string> args = {executable, "--daemon", "--config", handOffPath};
  if (optMono) args.emplace_back("--mono");
  if (optShowPid) args.emplace_back("--show-pid");
  return args;
}

std::string daemonExecutable() {
  std::string executable;
  CheckError(runningExecutableName(executable), true, 4, optMono,
             "Failed to fetch quorvelin exectable path.");
  return executable;
}

int launchDaemon(const HandOff& handOff, const DaemonStart& start, const std::string& executable) {
  std::string path;
  abortRemovingFile(
      CreateTempByData(handOff.text, kHandOffMode, handOff.uid, handOff.gid, kHandOffPrefix, path),
      path, "Failed to create temporary file.");
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    abortRemovingFile(Error::fromErrno(errno, "socketpair", "control channel"), path,
                      "Failed to start daemon process.");
  }
  OwnedFd channel(ends[0]);
  OwnedFd daemonEnd(ends[1]);
  // Under a service manager the daemon process becomes the manager's own child before it says
  // it is the service's main process, so that the manager supervises it as its child.
  const bool detached = serviceManagerListens();
  int pid = 0;
  abortRemovingFile(startProcess(executable, daemonArguments(executable, path),
                                 ProcAttr{handOff.uid, handOff.gid, daemonEnd.get(),
                                          kStartChannelVariable, detached},
                                 pid),
                    path, "Failed to start daemon process.");
  daemonEnd.reset();
  // A daemon process that ends before it has read this leaves the failure to its status.
  const Error ignored = sendDaemonStart(channel.get(), start);
  (void)ignored;
  return awaitServing(channel.get(), pid, detached);
}

}  // namespace quorvelin
