#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proxy/header.h"

namespace {

using quorvelin::proxy::Scan;

bool sameAddresses(const Scan& a, const Scan& b) {
  if (a.addresses.has_value() != b.addresses.has_value()) return false;
  return !a.addresses || (a.addresses->source == b.addresses->source &&
                          a.addresses->destination == b.addresses->destination);
}

}  // namespace

// A header's length and addresses depend on its own bytes alone, every proper start of it asks
// for more, and nothing asks for more beyond the longest header: a reader that takes what the
// scan allows never takes a byte of the stream that follows, and never waits without a bound.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  const Scan scan = quorvelin::proxy::scanHeader(data);
  switch (scan.state) {
    case Scan::State::invalid:
      if (scan.reason.empty()) std::abort();
      return 0;
    case Scan::State::more:
      if (size >= quorvelin::proxy::kLongestV2) std::abort();
      return 0;
    case Scan::State::complete:
      break;
  }
  if (scan.length == 0 || scan.length > size || scan.length > quorvelin::proxy::kLongestV2) {
    std::abort();
  }
  const Scan alone = quorvelin::proxy::scanHeader(data.substr(0, scan.length));
  if (alone.state != Scan::State::complete || alone.length != scan.length ||
      !sameAddresses(alone, scan)) {
    std::abort();
  }
  for (size_t prefix = 0; prefix < scan.length; ++prefix) {
    if (quorvelin::proxy::scanHeader(data.substr(0, prefix)).state != Scan::State::more) {
      std::abort();
    }
  }
  return 0;
}
