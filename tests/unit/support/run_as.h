#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quorvelin {

struct Ids {
  uint32_t uid;
  uint32_t gid;
};

// The ids of the user "nobody", or the usual 65534 where the system has no such user.
Ids nobodyIds();

// Takes the ids and the supplementary groups for good: only for forked children and death test
// statements.
bool becomeUser(Ids ids, const std::vector<gid_t>& groups = {});

// Runs body in a forked child under the given ids and supplementary groups and returns the text
// it gives back, so that the test process keeps its own privileges.
std::string runAs(Ids ids, const std::vector<gid_t>& groups,
                  const std::function<std::string()>& body);
// The same without supplementary groups.
std::string runAs(Ids ids, const std::function<std::string()>& body);

}  // namespace quorvelin
