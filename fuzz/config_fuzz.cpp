#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/config_json.h"
#include "config/preprocess.h"
#include "confined_includes.h"
#include "display/show_config.h"

namespace {

// What the decoder accepts, the writer writes in a form the decoder reads back to the same text
// (the first writing may already have replaced invalid UTF-8).
void decodeAndWriteBack(std::string_view json) {
  quorvelin::Config config;
  if (quorvelin::decodeJson(json, config)) return;
  config.String();
  const std::string written = quorvelin::writeJson(quorvelin::toJson(config), 4);
  quorvelin::Config again;
  if (quorvelin::decodeJson(written, again)) std::abort();
  if (quorvelin::writeJson(quorvelin::toJson(again), 4) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text =
      quorvelin::fuzz::confineIncludes(std::string_view(reinterpret_cast<const char*>(data), size));
  // Plain JSON as the decoder takes it, and the configuration syntax through the preprocessor.
  decodeAndWriteBack(text);
  std::string plain;
  if (!quorvelin::PreprocessJson(text, quorvelin::fuzz::kConfigName, plain)) {
    decodeAndWriteBack(plain);
  }
  for (const bool mono : {true, false}) {
    const quorvelin::ConfigDisplay display =
        quorvelin::displayConfig(text, quorvelin::fuzz::kConfigName, {mono, mono, 1000});
    if (display.refusal.empty() == display.output.empty()) std::abort();
  }
  return 0;
}
