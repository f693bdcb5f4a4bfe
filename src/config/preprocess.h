#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvelin {

// Where each piece of a preprocessed text came from: the file and line of every byte, for
// messages about a value that the JSON reader accepted but the configuration cannot use.
class SourceLines {
 public:
  struct Place {
    std::string file;
    int64_t line = 0;
  };

  // Records that the plain text from `offset` on comes from that line, until the next record.
  void add(size_t offset, const std::string& file, int64_t line);
  // The place of the plain text's byte at `offset`; none before the first record.
  std::optional<Place> placeOf(size_t offset) const;

 private:
  struct Piece {
    size_t offset;
    size_t file;  // index in files_
    int64_t line;
  };
  std::vector<std::string> files_;
  std::vector<Piece> pieces_;
};

// Turns a configuration file's text into plain JSON text: comment lines ("#", "//") are dropped,
// include lines ("%name", relative to the directory of `fileName`) splice in that file's
// preprocessed text, lines ending in " \" are joined to the lines that follow, and the first
// delimiter of each line is checked against the text before it. An included file must be a
// regular file, and all included text together at most 64 MiB. `fileName` is the name the text
// was read from and is named in the messages. `result` is only written on success.
// With `lines`, the place of each piece of `result` is recorded there.
Error PreprocessJson(std::string_view text, const std::string& fileName, std::string& result,
                     SourceLines* lines = nullptr);

// Checks the first delimiter of `line` against the end of `textSoFar`; the error names `lineNo`
// and `fileName`. Only the end of `textSoFar` is read: the cost is O(line) plus the white space
// skipped there.
Error checkJsonError(std::string_view textSoFar, std::string_view line, const std::string& fileName,
                     int lineNo);

}  // namespace quorvelin
