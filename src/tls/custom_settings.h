#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "tls/settings.h"

namespace quorvelin {

// Lower-case cipher suite name -> IANA cipher suite identifier. Filled by
// fillCipherSuiteNames() before anything else runs; only read afterwards, by any thread.
extern std::unordered_map<std::string, uint16_t> cipherSuiteNames;

void fillCipherSuiteNames();

// Applies a tunnel side's "key: value; key: value" text onto the settings, item by item.
// Stops at the first item that is refused; the items before it stay applied.
Error applyCustom(std::string_view text, TlsSettings& settings);

}  // namespace quorvelin
