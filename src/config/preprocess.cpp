#include "config/preprocess.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/unicode_trim.h"

namespace quorvelin {
namespace {

constexpr size_t npos = std::string_view::npos;

// Length of the white-space character that ends `text`, or 0. The shared trim also scans the
// start, and the output's leading white space would then be read again on every line.
size_t trailingSpaceLength(std::string_view text) {
  for (size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    if (trimUnicodeSpace(text.substr(text.size() - length)).empty()) return length;
  }
  return 0;
}

// The length of `text` without its trailing white space.
size_t endOfNonSpace(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    const size_t length = trailingSpaceLength(text.substr(0, end));
    if (length == 0) break;
    end -= length;
  }
  return end;
}

std::string_view trimLineEnd(std::string_view line) {
  const size_t last = line.find_last_not_of(" \t\r\n");
  return last == npos ? std::string_view() : line.substr(0, last + 1);
}

bool equalsIgnoringCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower[i]) return false;
  }
  return true;
}

// Whether the text so far, cut after its last non-space byte, ends in a true, false or null
// literal that a comma or closing bracket may follow.
bool endsWithLiteral(std::string_view trimmedEnd) {
  const size_t size = trimmedEnd.size();
  if (size >= 5 && equalsIgnoringCase(trimmedEnd.substr(size - 5), "false")) return true;
  if (size < 4) return false;
  const std::string_view last4 = trimmedEnd.substr(size - 4);
  if (!equalsIgnoringCase(last4, "true") && !equalsIgnoringCase(last4, "null")) return false;
  // The trimmed text must be longer than the four letters.
  return endOfNonSpace(trimmedEnd.substr(0, size - 4)) > 0;
}

Error delimiterError(std::string_view format, const std::string& fileName, int64_t lineNo) {
  return Error(Sprintf(format, {lineNo, fileName}));
}

// checkJsonError with a line number wide enough for any file.
Error checkLine(std::string_view textSoFar, std::string_view line, const std::string& fileName,
                int64_t lineNo) {
  const std::string_view trimmedLine = trimUnicodeSpace(line);
  if (trimmedLine.empty()) return {};
  const char delimiter = trimmedLine.front();
  if (std::string_view("\":,{[}]").find(delimiter) == npos) return {};

  // Only the end of the text so far is looked at, so each check costs O(line), not O(output).
  const std::string_view trimmedEnd = textSoFar.substr(0, endOfNonSpace(textSoFar));
  const bool empty = trimmedEnd.empty();
  const auto lastIsOneOf = [&](std::string_view chars) {
    return !empty && chars.find(trimmedEnd.back()) != npos;
  };
  switch (delimiter) {
    case '"':
      if (empty || lastIsOneOf(",:[{")) return {};
      return delimiterError("Invalid quotatine mark (\") in line %d of file %s", fileName, lineNo);
    case ':':
      if (lastIsOneOf("\"")) return {};
      return delimiterError("Invalid colon (:) in line %d of file %s", fileName, lineNo);
    case ',':
      if (empty || lastIsOneOf("0123456789\"]}") || endsWithLiteral(trimmedEnd)) return {};
      return delimiterError("Invalid comma (,) in line %d of file %s", fileName, lineNo);
    case '{':
    case '[':
      if (empty || lastIsOneOf(",:[")) return {};
      return delimiterError("Invalid left delimiter ({[) in line %d of file %s", fileName, lineNo);
    default:  // '}' or ']'
      if (empty || lastIsOneOf("0123456789\"[]{}") || endsWithLiteral(trimmedEnd)) return {};
      return delimiterError("Invalid right delimiter (}]) in line %d of file %s", fileName, lineNo);
  }
}

// Where the following lines of a continued group are cut: just after the third double quote (the
// opening quote of a continued text value, or of a list's first item) when one follows a member
// name, else just after the first double quote.
size_t continuationColumn(std::string_view line) {
  const size_t first = line.find('"');
  if (first == npos) return line.size() + 1;
  const size_t second = line.find('"', first + 1);
  const size_t third = second == npos ? npos : line.find('"', second + 1);
  if (third != npos && !line.substr(third + 1).ends_with('\\')) return third + 1;
  return first + 1;
}

// Includes may splice in this much text in all, a file counted each time it is spliced in.
// Real configurations are a few kilobytes; without a bound, files that each include the next
// twice grow the text exponentially until memory runs out, and take as long to read even when
// all they splice in is comments.
constexpr size_t kMaxIncludedText = size_t{64} << 20;

// The identity of a file on the include chain; names would miss links and other spellings.
struct FileId {
  dev_t device;
  ino_t inode;
  bool operator==(const FileId&) const = default;
};

// What the includes of one run share, however deep they nest.
struct IncludeState {
  // The files being preprocessed, outermost first: including one of them again never ends.
  std::vector<FileId> openFiles;
  size_t includedText = 0;
  SourceLines* lines = nullptr;
};

Error statPath(const std::string& path, struct stat& info) {
  // The system would silently stop at an embedded NUL and look at another file.
  if (path.find('\0') != npos) return Error::fromErrno(EINVAL, "stat", path);
  if (::stat(path.c_str(), &info) != 0) return Error::fromErrno(errno, "stat", path);
  return {};
}

// Preprocesses the text of one file, appending to `output`. An included file gets its own
// Preprocessor on the same output, so its lines are judged against its own text only.
class Preprocessor {
 public:
  Preprocessor(const std::string& fileName, IncludeState& includes, std::string& output)
      : fileName_(fileName), includes_(includes), output_(output), base_(output.size()) {}

  Error run(std::string_view text) {
    size_t start = 0;
    while (true) {
      const size_t end = text.find('\n', start);
      ++lineNo_;
      const std::string_view line = text.substr(start, end == npos ? npos : end - start);
      if (Error err = processLine(line)) return err;
      if (end == npos) return {};
      start = end + 1;
    }
  }

 private:
  std::string_view textSoFar() const { return std::string_view(output_).substr(base_); }

  Error processLine(std::string_view line) {
    const std::string_view trimmed = trimUnicodeSpace(line);
    const std::string_view right = trimLineEnd(line);
    if (!column_) {
      if (trimmed.starts_with('#') || trimmed.starts_with("//")) return {};
      if (trimmed.starts_with('%')) return includeFile(trimmed.substr(1));
    }
    if (trimmed.ends_with(" \\")) return continueGroup(right);
    if (column_) {
      // The last line of a group is left to the JSON reader.
      append(cutAtColumn(right));
      column_.reset();
      return {};
    }
    return appendChecked(right);
  }

  Error continueGroup(std::string_view right) {
    std::string_view piece = right;
    // White space that only the full trim removes may follow the backslash; the line then stays.
    if (piece.ends_with(" \\")) piece.remove_suffix(2);
    if (column_) {
      piece = cutAtColumn(piece);
    } else {
      column_ = continuationColumn(piece);
    }
    return appendChecked(piece);
  }

  std::string_view cutAtColumn(std::string_view piece) const {
    // A line shorter than the column (a blank line, say) continues or ends the group with an
    // empty remainder.
    return piece.substr(std::min(*column_, piece.size()));
  }

  Error appendChecked(std::string_view piece) {
    if (Error err = checkLine(textSoFar(), piece, fileName_, lineNo_)) return err;
    append(piece);
    return {};
  }

  void append(std::string_view piece) {
    if (includes_.lines && !piece.empty()) includes_.lines->add(output_.size(), fileName_, lineNo_);
    output_ += piece;
  }

  Error includeFile(std::string_view name) {
    while (name.ends_with('/')) name.remove_suffix(1);
    const std::string path =
        name.starts_with('/') ? std::string(name) : joinPath(dirName(fileName_), name);
    struct stat info{};
    if (Error err = statPath(path, info)) return err;
    if (S_ISDIR(info.st_mode)) return Error(Sprintf("%s isn't a file", {path}));
    // A FIFO may block the read for ever and a device such as /dev/zero never ends.
    if (!S_ISREG(info.st_mode)) return Error(Sprintf("%s isn't a regular file", {path}));
    std::vector<FileId>& openFiles = includes_.openFiles;
    const FileId id{info.st_dev, info.st_ino};
    if (std::find(openFiles.begin(), openFiles.end(), id) != openFiles.end()) {
      return Error(Sprintf("Include cycle (%s) in line %d of file %s", {path, lineNo_, fileName_}));
    }
    std::string text;
    if (Error err = readWholeFile(path, text, kMaxIncludedText - includes_.includedText)) {
      if (err.sysErrno() != EFBIG) return err;
      return Error(Sprintf("Included text over %d MiB (%s) in line %d of file %s",
                           {int64_t{kMaxIncludedText >> 20}, path, lineNo_, fileName_}));
    }
    includes_.includedText += text.size();
    openFiles.push_back(id);
    Error err = Preprocessor(path, includes_, output_).run(text);
    openFiles.pop_back();
    return err;
  }

  const std::string& fileName_;
  IncludeState& includes_;
  std::string& output_;
  const size_t base_;
  std::optional<size_t> column_;  // set while a continued group is open
  int64_t lineNo_ = 0;
};

}  // namespace

Error PreprocessJson(std::string_view text, const std::string& fileName, std::string& result,
                     SourceLines* lines) {
  IncludeState includes;
  includes.lines = lines;
  // The text's own file starts the chain, so that a file including itself is caught at once.
  struct stat info{};
  if (!statPath(fileName, info)) includes.openFiles.push_back({info.st_dev, info.st_ino});
  std::string output;
  if (Error err = Preprocessor(fileName, includes, output).run(text)) return err;
  result = std::move(output);
  return {};
}

void SourceLines::add(size_t offset, const std::string& file, int64_t line) {
  // Consecutive pieces mostly come from one file: a name is kept once per run of them.
  if (files_.empty() || files_.back() != file) files_.push_back(file);
  pieces_.push_back({offset, files_.size() - 1, line});
}

std::optional<SourceLines::Place> SourceLines::placeOf(size_t offset) const {
  auto after =
      std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                       [](size_t value, const Piece& piece) { return value < piece.offset; });
  if (after == pieces_.begin()) return std::nullopt;
  const Piece& piece = *std::prev(after);
  return Place{files_[piece.file], piece.line};
}

Error checkJsonError(std::string_view textSoFar, std::string_view line, const std::string& fileName,
                     int lineNo) {
  return checkLine(textSoFar, line, fileName, lineNo);
}

}  // namespace quorvelin
