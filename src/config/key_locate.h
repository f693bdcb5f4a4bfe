#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace quorvelin {

// The offset in a valid JSON text of the value that a key path such as
// "tunnels[1].listen.proxy-protocol-from[0]" names, members matched as the decoder matches them:
// exactly, else regardless of letter case, the last of several. None when the text holds no
// such value.
std::optional<size_t> locateKey(std::string_view json, std::string_view path);

}  // namespace quorvelin
