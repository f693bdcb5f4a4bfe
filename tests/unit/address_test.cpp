/*
 * Pins down how a host and port become one address string and how such a string is split again,
 * down to the exact error text for each refused form.
 */
#include "net/address.h"

#include <gtest/gtest.h>

namespace quorvelin {
namespace {

TEST(Address, JoinBracketsHostsWithAColon) {
  EXPECT_EQ(joinHostPort("", 8080), ":8080");
  EXPECT_EQ(joinHostPort("::1", 443), "[::1]:443");
  EXPECT_EQ(joinHostPort("10.0.0.1", 443), "10.0.0.1:443");
  // A colon in the host is what brings the brackets, even when the host already has them, so
  // callers pass the bare address; the doubled form is one that splitting refuses.
  EXPECT_EQ(joinHostPort("[::1]", 443), "[[::1]]:443");
  EXPECT_EQ(joinHostPort("h", -1), "h:-1");
}

TEST(Address, SplitAcceptsWhatAListenOrDialCanUse) {
  struct Case {
    std::string address;
    std::string host;
    uint16_t port;
    std::string error;
  };
  const Case cases[] = {
      {":8080", "", 8080, ""},
      {"[::1]:443", "::1", 443, ""},
      {"example.org:0", "example.org", 0, ""},
      {"h:65535", "h", 65535, ""},
      {"h:65536", "", 0, "address h:65536: invalid port"},
      {"h:-1", "", 0, "address h:-1: invalid port"},
      {"h:", "", 0, "address h:: invalid port"},
      {"[[::1]]:443", "", 0, "address [[::1]]:443: unexpected '[' in address"},
      {"a:b:1", "", 0, "address a:b:1: too many colons in address"},
      {"[::1:443", "", 0, "address [::1:443: missing ']' in address"},
  };
  for (const Case& c : cases) {
    HostPort result;
    const Error err = splitHostPort(c.address, result);
    EXPECT_EQ(err.text(), c.error) << c.address;
    // Host and port are compared only after a success; what the failing rows hold there is filler,
    // no promise about a failed split's result.
    if (!err) {
      EXPECT_EQ(result.host, c.host) << c.address;
      EXPECT_EQ(result.port, c.port) << c.address;
    }
  }
}

}  // namespace
}  // namespace quorvelin
