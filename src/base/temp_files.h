#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvelin {

// The numeric ids of the named user and of the named group, or of the user's primary group when
// group is empty. The ids are meaningful only when no error comes back.
Error GetUserIds(const std::string& user, const std::string& group, uint32_t& uid, uint32_t& gid);

// The login name of the user the process really runs as.
Error currentUserName(std::string& name);

// The temporary directory: TMPDIR, or "/tmp" when that is unset or empty.
std::string tempDirectory();

// Writes data to a new file in the temporary directory, named prefix and a random number, with
// the given mode and owner. path is set as soon as the file exists, also when a later step fails,
// so that the caller can remove it.
Error CreateTempByData(std::string_view data, mode_t mode, uint32_t uid, uint32_t gid,
                       std::string_view prefix, std::string& path);

// Removes the file when the path lies in the temporary directory; any other path is left alone
// without an error.
Error DeleteTempFiles(const std::string& path);

}  // namespace quorvelin
