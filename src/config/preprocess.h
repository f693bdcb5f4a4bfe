#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvelin {

// Turns a configuration file's text into plain JSON text: comment lines ("#", "//") are dropped,
// include lines ("%name", relative to the directory of `fileName`) splice in that file's
// preprocessed text, lines ending in " \" are joined to the lines that follow, and the first
// delimiter of each line is checked against the text before it. An included file must be a
// regular file, and all included text together at most 64 MiB. `fileName` is the name the text
// was read from and is named in the messages. `result` is only written on success.
Error PreprocessJson(std::string_view text, const std::string& fileName, std::string& result);

// Checks the first delimiter of `line` against the end of `textSoFar`; the error names `lineNo`
// and `fileName`. Only the end of `textSoFar` is read: the cost is O(line) plus the white space
// skipped there.
Error checkJsonError(std::string_view textSoFar, std::string_view line, const std::string& fileName,
                     int lineNo);

}  // namespace quorvelin
