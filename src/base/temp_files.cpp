#include "base/temp_files.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "base/paths.h"

namespace quorvelin {

namespace {

constexpr int kCreateAttempts = 10000;
constexpr size_t kFirstBufferSize = 1024;

// Runs a reentrant user or group database lookup, growing the buffer while it is too small.
// Returns the lookup's errno (0 also when the name is unknown); extract reads the entry while
// its strings still live in the buffer.
template <typename Entry, typename Lookup, typename Extract>
int lookUp(Lookup&& lookup, Extract&& extract, bool& found) {
  std::vector<char> buffer(kFirstBufferSize);
  Entry entry{};
  Entry* result = nullptr;
  int failure = 0;
  while ((failure = lookup(&entry, buffer.data(), buffer.size(), &result)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  found = failure == 0 && result != nullptr;
  if (found) extract(entry);
  return failure;
}

Error userByName(const std::string& name, uint32_t& uid, uint32_t& primaryGid) {
  bool found = false;
  const int failure = lookUp<passwd>(
      [&](passwd* entry, char* buffer, size_t size, passwd** result) {
        return ::getpwnam_r(name.c_str(), entry, buffer, size, result);
      },
      [&](const passwd& entry) {
        uid = entry.pw_uid;
        primaryGid = entry.pw_gid;
      },
      found);
  if (failure != 0) {
    return Error("user: lookup username " + name + ": " + systemReason(failure), failure);
  }
  if (!found) return Error("user: unknown user " + name);
  return {};
}

Error groupByName(const std::string& name, uint32_t& gid) {
  bool found = false;
  const int failure = lookUp<group>(
      [&](group* entry, char* buffer, size_t size, group** result) {
        return ::getgrnam_r(name.c_str(), entry, buffer, size, result);
      },
      [&](const group& entry) { gid = entry.gr_gid; }, found);
  if (failure != 0) {
    return Error("group: lookup groupname " + name + ": " + systemReason(failure), failure);
  }
  if (!found) return Error("group: unknown group " + name);
  return {};
}

Error randomNumber(uint32_t& number) {
  for (;;) {
    const ssize_t got = ::getrandom(&number, sizeof number, 0);
    if (got == static_cast<ssize_t>(sizeof number)) return {};
    const int failure = errno;
    if (got < 0 && failure != EINTR) return Error("getrandom: " + systemReason(failure), failure);
  }
}

// Opens a new file named start followed by a random number; an existing name draws again.
Error createExclusive(const std::string& start, int& fd, std::string& path) {
  Error lastFailure;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    uint32_t number = 0;
    if (Error err = randomNumber(number)) return err;
    const std::string candidate = start + std::to_string(number);
    // Owner-only from the first moment: the content may hold private keys.
    fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      path = candidate;
      return {};
    }
    const int failure = errno;
    lastFailure = Error::fromErrno(failure, "open", candidate);
    if (failure != EEXIST) break;
  }
  return lastFailure;
}

}  // namespace

Error GetUserIds(const std::string& user, const std::string& group, uint32_t& uid, uint32_t& gid) {
  uid = 0;
  gid = 0;
  uint32_t userId = 0;
  uint32_t primaryGid = 0;
  if (Error err = userByName(user, userId, primaryGid)) return err;
  uid = userId;
  if (group.empty()) {
    gid = primaryGid;
    return {};
  }
  uint32_t groupId = 0;
  if (Error err = groupByName(group, groupId)) return err;
  gid = groupId;
  return {};
}

Error currentUserName(std::string& name) {
  const uid_t uid = ::getuid();
  bool found = false;
  const int failure = lookUp<passwd>(
      [&](passwd* entry, char* buffer, size_t size, passwd** result) {
        return ::getpwuid_r(uid, entry, buffer, size, result);
      },
      [&](const passwd& entry) { name = entry.pw_name; }, found);
  if (failure != 0) {
    return Error("user: lookup userid " + std::to_string(uid) + ": " + systemReason(failure),
                 failure);
  }
  if (!found) return Error("user: unknown userid " + std::to_string(uid));
  return {};
}

std::string tempDirectory() {
  const char* variable = std::getenv("TMPDIR");
  if (variable == nullptr || *variable == '\0') return "/tmp";
  return variable;
}

Error CreateTempByData(std::string_view data, mode_t mode, uint32_t uid, uint32_t gid,
                       std::string_view prefix, std::string& path) {
  path.clear();
  std::string start = tempDirectory();
  if (start.back() != '/') start += '/';
  start += prefix;
  int fd = -1;
  std::string created;
  if (Error err = createExclusive(start, fd, created)) return err;
  path = created;
  // Mode and owner go onto the open descriptor, so that the path cannot be swapped meanwhile.
  Error result = writeWhole(fd, data, path);
  if (!result && ::fchmod(fd, mode) != 0) result = Error::fromErrno(errno, "chmod", path);
  if (!result && ::fchown(fd, uid, gid) != 0) result = Error::fromErrno(errno, "chown", path);
  if (::close(fd) != 0 && !result) result = Error::fromErrno(errno, "close", path);
  return result;
}

Error DeleteTempFiles(const std::string& path) {
  // Both sides in their clean absolute form: "TMPDIR/../etc/x" must not pass for a temporary
  // file, and the file removed is the one that was checked.
  std::string directory;
  if (Error err = absolutePath(tempDirectory(), directory)) return err;
  std::string target;
  if (Error err = absolutePath(path, target)) return err;
  const std::string prefix = directory == "/" ? directory : directory + "/";
  if (!target.starts_with(prefix)) return {};
  if (::remove(target.c_str()) != 0) return Error::fromErrno(errno, "remove", target);
  return {};
}

}  // namespace quorvelin
