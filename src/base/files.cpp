/*
 * Reads and writes whole files through plain system calls, carrying on after interruptions and
 * short transfers. readWholeFile opens the file and leaves the reading to readOpenFile, while the
 * descriptor closes itself on every return.
 */
#include "base/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/owned_fd.h"

namespace quorvelin {

Error readWholeFile(const std::string& path, std::string& content, size_t maxSize) {
  const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error::fromErrno(errno, "open", path);
  return readOpenFile(fd.get(), path, content, maxSize);
}

Error readOpenFile(int fd, const std::string& path, std::string& content, size_t maxSize) {
  // Read straight into the text, with no buffer on the stack: the files read here hold keys, and
  // a stack keeps what it held.
  constexpr size_t kChunk = 65536;
  std::string data;
  size_t filled = 0;
  for (;;) {
    // Keeps room for a full chunk behind the bytes already read, since a read may return less than
    // asked. Only a read of 0 bytes ends the loop.
    if (data.size() - filled < kChunk) data.resize(filled + kChunk);
    const ssize_t got = ::read(fd, data.data() + filled, data.size() - filled);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "read", path);
    }
    filled += static_cast<size_t>(got);
    if (filled > maxSize) return Error::fromErrno(EFBIG, "read", path);
  }
  data.resize(filled);
  // The caller's text is replaced only here, so after a failure it still holds what it held
  // before.
  content = std::move(data);
  return {};
}

Error writeWhole(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "write", path);
    }
    data.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

}  // namespace quorvelin
