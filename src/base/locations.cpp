/*
 * Finds the user's home directory and the running program's own file. HomeDir tries its sources in
 * turn and stops at the first that answers. ExecDir builds on executablePath, which needs
 * programName set beforehand, while runningExecutableName asks the kernel and needs no such
 * preparation.
 */
#include "base/locations.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "base/run_program.h"

namespace quorvelin {

std::string programName;

namespace {

constexpr std::string_view kOutputSpace = "\n\r\t ";

// The home field of the user database entry, when getent gives one.
Error homeFromUserDatabase(std::string& home, bool& found) {
  found = false;
  std::string output;
  Error err = runAndCapture("getent", {"passwd", std::to_string(::getuid())}, output);
  // A system without getent is no failure: found stays false and HomeDir goes on to the shell.
  // Other failures to run it are passed on.
  if (err) return err.notExist() ? Error() : err;
  const std::string_view entry = trimChars(output, kOutputSpace);
  if (entry.empty()) return {};
  std::vector<std::string_view> fields;
  size_t start = 0;
  // Stops after six fields, as the home is the sixth: "user:x:1000:1000::/home/user:/bin/sh" gives
  // "/home/user". An entry with fewer leaves found false.
  while (fields.size() < 6) {
    const size_t colon = entry.find(':', start);
    if (colon == std::string_view::npos) {
      fields.push_back(entry.substr(start));
      break;
    }
    fields.push_back(entry.substr(start, colon - start));
    start = colon + 1;
  }
  if (fields.size() < 6) return {};
  home = fields[5];
  found = true;
  return {};
}

}  // namespace

Error HomeDir(std::string& home) {
  const char* variable = std::getenv("HOME");
  // An empty HOME counts as unset.
  if (variable != nullptr && *variable != '\0') {
    home = variable;
    return {};
  }
  bool found = false;
  if (Error err = homeFromUserDatabase(home, found)) return err;
  if (found) return {};
  std::string output;
  if (Error err = runAndCapture("sh", {"-c", "cd && pwd"}, output)) return err;
  const std::string_view shellHome = trimChars(output, kOutputSpace);
  if (shellHome.empty()) return Error("Blank output when reading home directory.");
  home = shellHome;
  return {};
}

Error executablePath(std::string& path) {
  if (programName.empty()) return Error("the program was started without argument 0");
  std::string found;
  if (Error err = lookPath(programName, found)) return err;
  return absolutePath(found, path);
}

Error runningExecutableName(std::string& path) {
  constexpr char kRunningExecutable[] = "/proc/self/exe";
  std::array<char, 4096> name{};
  const ssize_t size = ::readlink(kRunningExecutable, name.data(), name.size());
  if (size < 0) return Error::fromErrno(errno, "readlink", kRunningExecutable);
  // readlink cuts a long name without saying so and adds no ending zero byte. A completely filled
  // buffer may therefore hold a cut name and is refused: 4095 bytes pass, 4096 don't.
  if (static_cast<size_t>(size) == name.size()) {
    return Error::fromErrno(ENAMETOOLONG, "readlink", kRunningExecutable);
  }
  path.assign(name.data(), static_cast<size_t>(size));
  // A file replaced since it started, by an upgrade say: its name holds the new one.
  constexpr std::string_view kReplaced = " (deleted)";
  // "/usr/bin/tool (deleted)" becomes "/usr/bin/tool".
  if (path.ends_with(kReplaced)) path.resize(path.size() - kReplaced.size());
  return {};
}

Error ExecDir(std::string& directory) {
  std::string executable;
  if (Error err = executablePath(executable)) return err;
  directory = dirName(executable);
  return {};
}

}  // namespace quorvelin
