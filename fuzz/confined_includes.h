#pragma once

#include <string>
#include <string_view>

namespace quorvelin::fuzz {

// Include names are resolved against the directory of this name, which does not exist.
inline const std::string kConfigName = "/nonexistent-quorvelin-fuzz/config.json";

// Keeps every include inside that directory: no absolute names ("%/...") and no ".." segments,
// so that no input makes the run read a file of the machine it runs on.
inline std::string confineIncludes(std::string_view data) {
  std::string text(data);
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if ((text[i] == '%' && text[i + 1] == '/') || (text[i] == '.' && text[i + 1] == '.')) {
      text[i + 1] = '_';
    }
  }
  return text;
}

}  // namespace quorvelin::fuzz
