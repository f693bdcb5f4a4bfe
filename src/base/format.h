#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvelin {

// One value for a printf-style format: a text or an integer.
using FormatArg = std::variant<std::string, int64_t>;
using FormatArgs = std::vector<FormatArg>;

// Formats like printf with the verbs the messages use:
//   %s text, %d integer, %v either in its plain form, %+v the same (records arrive pre-rendered),
//   %q text in double quotes with escapes, %c the character of an integer code, %% a percent sign.
// A verb whose argument is missing or of the wrong kind prints a visible marker, as
// "%!d(MISSING)", instead of failing: a message must always come out.
std::string Sprintf(std::string_view format, const FormatArgs& args);

// A text in double quotes, with backslash escapes for quotes, backslashes and control characters
// and \x escapes for bytes that are not valid UTF-8.
std::string quoteText(std::string_view text);

}  // namespace quorvelin
