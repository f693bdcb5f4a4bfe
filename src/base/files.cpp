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
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "read", path);
    }
    data.append(buffer, static_cast<size_t>(got));
    if (data.size() > maxSize) return Error::fromErrno(EFBIG, "read", path);
  }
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
