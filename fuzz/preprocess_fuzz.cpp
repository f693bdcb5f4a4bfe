#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/preprocess.h"

namespace {

// Include names are resolved against the directory of this name, which does not exist.
const std::string kFileName = "/nonexistent-quorvelin-fuzz/config.json";

// Keeps every include inside that directory: no absolute names ("%/...") and no ".." segments,
// so that no input makes the run read a real file such as a device that never ends.
std::string confineIncludes(std::string_view data) {
  std::string text(data);
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if ((text[i] == '%' && text[i + 1] == '/') || (text[i] == '.' && text[i + 1] == '.')) {
      text[i + 1] = '_';
    }
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text =
      confineIncludes(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string result;
  if (quorvelin::PreprocessJson(text, kFileName, result)) return 0;
  // Output is made of pieces of the input lines, never more than the input and never a line feed.
  if (result.size() > text.size() || result.find('\n') != std::string::npos) std::abort();
  return 0;
}
