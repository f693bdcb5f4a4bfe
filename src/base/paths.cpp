/*
 * Cleans, joins and splits path texts, and finds programs by the PATH rule. Joining, splitting and
 * making absolute all end in cleanPath, which works on the text alone and doesn't follow symbolic
 * links. The file system is asked only for the current directory and for whether a candidate can
 * be executed.
 */
#include "base/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace quorvelin {

std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // nothing to keep
    } else if (part == "..") {
      // A ".." takes back the last kept name. With none left, it is dropped at the root but kept
      // in a relative path: "/../b" gives "/b", while "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string result = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) result += '/';
    result += parts[i];
  }
  return result.empty() ? "." : result;
}

// An absolute second part is still put below the first: "/a" and "/b" give "/a/b". Two empty parts
// give an empty text, not ".".
std::string joinPath(std::string_view first, std::string_view second) {
  if (first.empty()) return second.empty() ? "" : cleanPath(second);
  if (second.empty()) return cleanPath(first);
  std::string joined(first);
  joined += '/';
  joined += second;
  return cleanPath(joined);
}

std::string dirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the cut text, so that "/x" gives "/" and not ".".
  return cleanPath(path.substr(0, slash + 1));
}

Error absolutePath(std::string_view path, std::string& result) {
  if (!path.empty() && path[0] == '/') {
    result = cleanPath(path);
    return {};
  }
  std::vector<char> buffer(4096);
  // ERANGE means that the buffer is too small for the directory's name, so it is doubled and the
  // call repeated.
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return Error("getwd: " + systemReason(errno), errno);
    buffer.resize(buffer.size() * 2);
  }
  result = joinPath(buffer.data(), path);
  return {};
}

namespace {

// 0 when the path names an executable file that is not a directory, else the errno to report.
int checkExecutable(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return errno;
  if (S_ISDIR(info.st_mode)) return EISDIR;
  // One execute bit, whether for owner, group or others, is enough; whether this user may run the
  // file isn't checked.
  if ((info.st_mode & 0111) == 0) return EACCES;
  return 0;
}

}  // namespace

Error lookPath(std::string_view name, std::string& result) {
  const std::string quoted = "exec: \"" + std::string(name) + "\": ";
  // A name with a slash is checked as it stands, without a search in PATH.
  if (name.find('/') != std::string_view::npos) {
    const int failure = checkExecutable(std::string(name));
    if (failure != 0) return Error(quoted + systemReason(failure), failure);
    result = name;
    return {};
  }
  const char* pathVariable = std::getenv("PATH");
  const std::string_view directories = pathVariable ? pathVariable : "";
  size_t start = 0;
  // The end position counts as a start too, so an empty PATH or one ending in a colon yields a
  // last, empty entry, which stands for the current directory.
  while (!name.empty() && start <= directories.size()) {
    size_t end = directories.find(':', start);
    if (end == std::string_view::npos) end = directories.size();
    const std::string directory =
        end > start ? std::string(directories.substr(start, end - start)) : std::string(".");
    const std::string candidate = directory + "/" + std::string(name);
    if (checkExecutable(candidate) == 0) {
      // A match in a relative directory ends the search with an error, even if a later entry holds
      // the program as well.
      if (directory[0] != '/') {
        return Error(quoted + "cannot run executable found relative to current directory");
      }
      result = candidate;
      return {};
    }
    start = end + 1;
  }
  return Error(quoted + "executable file not found in $PATH", ENOENT);
}

// The result is a view into text and lives no longer than it does. Characters inside are kept:
// trimming spaces from " a b " gives "a b".
std::string_view trimChars(std::string_view text, std::string_view chars) {
  const size_t first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(chars);
  return text.substr(first, last - first + 1);
}

}  // namespace quorvelin
