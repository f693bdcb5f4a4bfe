#pragma once

// Warnings raised while TLS settings are built, kept so that settings built once and used again
// report them again, as a fresh build would.

#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace quorvelin {

struct Warning {
  Error err;  // none: the message goes out without an error sentence
  std::string format;
  FormatArgs args;
};
using Warnings = std::vector<Warning>;

// Writes each warning as a console message, in order.
void reportAll(const Warnings& warnings);

}  // namespace quorvelin
