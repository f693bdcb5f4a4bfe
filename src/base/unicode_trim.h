#pragma once

#include <string_view>

namespace quorvelin {

// The text without white space at either end: ASCII white space and the Unicode white-space
// characters (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000)
// in UTF-8. Bytes that are not valid UTF-8 count as text.
std::string_view trimUnicodeSpace(std::string_view text);

}  // namespace quorvelin
