#include "config/password.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/console.h"
#include "base/unicode_trim.h"

namespace quorvelin {

const std::string_view passwordRevision = "$Rev: 5546 $";

namespace {

constexpr size_t kReadBufferSize = 4096;
constexpr std::string_view kInputName = "standard input";

// Runs "stty <setting>" on input with an empty environment, so that nothing from outside
// changes what it does; its exit status tells nothing we act on.
Error runStty(const char* sttyPath, const char* setting, int input) {
  posix_spawn_file_actions_t actions;
  if (const int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
    return Error::fromErrno(rc, "start", sttyPath);
  }
  int rc = 0;
  if (input != 0) rc = posix_spawn_file_actions_adddup2(&actions, input, 0);
  pid_t pid = 0;
  if (rc == 0) {
    char* const argv[] = {const_cast<char*>("stty"), const_cast<char*>(setting), nullptr};
    char* const envp[] = {nullptr};
    rc = posix_spawn(&pid, sttyPath, &actions, nullptr, argv, envp);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error::fromErrno(rc, "start", sttyPath);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::fromErrno(errno, "wait", sttyPath);
  }
  return {};
}

// Gathers the bytes up to and including the first newline, however many refills that takes.
// A terminal in line mode hands over at most one line per read; any other input is read a byte
// at a time so that what follows the newline is left for the next prompt.
Error readLine(int input, std::string& line) {
  const size_t chunk = isatty(input) ? kReadBufferSize : 1;
  char buffer[kReadBufferSize];
  size_t filled = 0;
  for (;;) {
    if (filled == kReadBufferSize) {
      line.append(buffer, filled);
      filled = 0;
    }
    const ssize_t got = ::read(input, buffer + filled, std::min(chunk, kReadBufferSize - filled));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      const int readErrno = errno;
      line.append(buffer, filled);
      if (got == 0) return Error("EOF");
      return Error::fromErrno(readErrno, "read", kInputName);
    }
    const void* newline = std::memchr(buffer + filled, '\n', static_cast<size_t>(got));
    filled += static_cast<size_t>(got);
    if (newline != nullptr) {
      line.append(buffer, static_cast<const char*>(newline) - buffer + 1);
      return {};
    }
  }
}

Error readPassphrase(const char* sttyPath, int input, std::string& text) {
  struct stat info{};
  if (fstat(input, &info) != 0) return Error::fromErrno(errno, "stat", kInputName);

  std::string line;
  Error err;
  // A terminal, not any character device: /dev/null, as under a service manager, has no echo to
  // switch off, and stty would only complain into the journal.
  if (::isatty(input)) {
    if (Error started = runStty(sttyPath, "-echo", input)) return started;
    err = readLine(input, line);
    Error restored = runStty(sttyPath, "echo", input);
    if (!err) err = std::move(restored);
  } else {
    err = readLine(input, line);
  }
  text = trimUnicodeSpace(line);
  return err;
}

}  // namespace

Error getPasswordWithStty(const char* sttyPath, std::string_view prompt, int writer,
                          std::string& text, int input) {
  text.clear();
  if (!prompt.empty()) writeAll(writer, prompt);
  Error err = readPassphrase(sttyPath, input, text);
  // The typed line is not echoed, so this newline is what ends the prompt's line.
  writeAll(writer, "\n");
  return err;
}

Error GetPassword(std::string_view prompt, int writer, std::string& text, int input) {
  return getPasswordWithStty("/bin/stty", prompt, writer, text, input);
}

}  // namespace quorvelin
