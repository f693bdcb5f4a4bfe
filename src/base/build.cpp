/*
 * Extracts the number from revision keywords and keeps the highest one.
 */
#include "base/build.h"

#include <charconv>

#include "base/paths.h"

namespace quorvelin {

int64_t buildNumber = 0;
const std::string_view commonRevision = "$Rev: 5502 $";

void GetBuild(std::string_view keyword) {
  const size_t colon = keyword.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view rest = keyword.substr(colon + 1);
  if (!rest.empty()) rest.remove_suffix(1);  // the closing dollar sign
  // For "$Rev: 5502 $" the rest is now " 5502 ", which trims to "5502".
  rest = trimChars(rest, " ");
  // std::from_chars accepts no plus sign.
  if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
  int64_t revision = 0;
  const auto [end, failure] = std::from_chars(rest.data(), rest.data() + rest.size(), revision);
  // The number must fill the whole rest: "12x" counts as 0, which cannot raise a buildNumber that
  // starts at 0.
  if (failure != std::errc() || end != rest.data() + rest.size()) revision = 0;
  if (revision > buildNumber) buildNumber = revision;
}

}  // namespace quorvelin
