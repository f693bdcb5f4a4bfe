#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvelin {

// Revision keyword of the daemon process attributes module.
extern const std::string_view procattrRevision;

// The ids the daemon process takes before its program runs, and the channel to the process that
// starts it.
struct ProcAttr {
  uint32_t uid = 0;
  uint32_t gid = 0;
  // Passed on as descriptor 3, named by the environment variable channelVariable; none when -1.
  int channelFd = -1;
  const char* channelVariable = nullptr;
  // The program runs in a grandchild whose parent ends at once, so that it is the child of
  // whoever reaps orphans: a service manager then supervises it as its own child.
  bool detach = false;
};

// For a process about to hold keys and pass phrases: no core dump of it, and no process of the
// same user may attach to it or read its memory (/proc/<pid>/mem, ptrace).
Error keepMemoryPrivate();

// Starts the program at path with the argument list (argument 0 included) in this process's
// working directory and environment, passing descriptors 0 to 2 only (and the channel), under the
// ids of attr. The new process leads a session of its own, so that a terminal closed behind it
// does not end it. Returns once the program runs under the new ids, with its process id; a failure
// to change them or to execute comes back as the error ("fork/exec <path>: <reason>").
Error startProcess(const std::string& path, const std::vector<std::string>& args,
                   const ProcAttr& attr, int& pid);

}  // namespace quorvelin
