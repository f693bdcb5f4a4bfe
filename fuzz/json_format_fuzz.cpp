#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "display/json_format.h"

namespace {

// The text with every SGR sequence the colour form writes taken out.
std::string withoutColour(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
      if (j < text.size() && text[j] == 'm') {
        i = j;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (int width : {120, 7, 0}) {
    const std::string colour = quorvelin::ColorJSON(text, width);
    const std::string plain = quorvelin::PlainJSON(text, width);
    // Both forms share one layout; an escape byte in the input would blur the comparison.
    if (text.find('\033') == std::string_view::npos && withoutColour(colour) != plain + "\n") {
      __builtin_trap();
    }
  }
  for (int width : {120, 20, 5, 0, -7}) {
    for (int keyColumn : {0, 18, 119, -1}) quorvelin::multiLines(text, keyColumn, width);
  }
  quorvelin::decodeEscapeText(text);
  return 0;
}
