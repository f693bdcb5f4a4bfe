#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/preprocess.h"
#include "confined_includes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text =
      quorvelin::fuzz::confineIncludes(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string result;
  if (quorvelin::PreprocessJson(text, quorvelin::fuzz::kConfigName, result)) return 0;
  // Output is made of pieces of the input lines, never more than the input and never a line feed.
  if (result.size() > text.size() || result.find('\n') != std::string::npos) std::abort();
  return 0;
}
