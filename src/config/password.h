#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvelin {

// Revision keyword of the pass phrase prompt, folded into the build number at start-up.
extern const std::string_view passwordRevision;

// Writes prompt to the writer descriptor, reads one line from input and returns it in text with
// white space trimmed. When input is a character device, echo is off while the line is typed.
// Every way out writes a newline to writer, which ends the prompt's line; text may be filled
// even when an error comes back ("EOF" when the input ends before a newline).
Error GetPassword(std::string_view prompt, int writer, std::string& text, int input = 0);

// GetPassword with the program that switches echo named, so that a missing one can be tried.
Error getPasswordWithStty(const char* sttyPath, std::string_view prompt, int writer,
                          std::string& text, int input);

}  // namespace quorvelin
