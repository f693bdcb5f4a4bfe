#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvelin {

// Lexical path handling: "." and ".." are resolved by their text, repeated and trailing slashes
// dropped; an empty result is ".". No symbolic link is followed.
std::string cleanPath(std::string_view path);
// Joins the non-empty elements with slashes and cleans the result.
std::string joinPath(std::string_view first, std::string_view second);
// Everything before the last slash, cleaned ("." when there is no slash).
std::string dirName(std::string_view path);
// The path joined to the working directory when relative, then cleaned.
Error absolutePath(std::string_view path, std::string& result);

// Finds a command the way a shell does: a name with a slash is taken as it is, otherwise the
// PATH directories are searched in order (an empty element is the working directory). A match
// through a relative directory is refused, so that a planted file in "." is never run.
Error lookPath(std::string_view name, std::string& result);

// The text without the given characters at either end.
std::string_view trimChars(std::string_view text, std::string_view chars);

}  // namespace quorvelin
