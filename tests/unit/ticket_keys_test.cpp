/*
 * Checks which key files the ticket key parser accepts, the messages it gives for the others, and
 * that keys handed over are returned in the same order. Keys are random, so they are compared by
 * their text.
 */
#include "tls/ticket_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvelin {
namespace {

TEST(TicketKeys, KeyFileLinesAndWhatIsRefused) {
  const TicketKey first = TicketKey::random();
  const TicketKey second = TicketKey::random();
  std::vector<TicketKey> keys;
  // One input covers a comment, a blank line, spaces around a key, a CR LF ending and a last line
  // without a newline.
  ASSERT_FALSE(
      parseTicketKeyFile("# rotated daily\n\n  " + first.text() + " \r\n" + second.text(), keys));
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].text(), first.text());
  EXPECT_EQ(keys[1].text(), second.text());

  struct Case {
    std::string text;
    std::string error;
  };
  // 60 base64 characters decode to 45 bytes, so this is valid base64 that fails on length alone.
  const std::string shortKey = first.text().substr(0, 60);
  const Case cases[] = {
      {"", "no key in the file"},
      {"# only a comment\n", "no key in the file"},
      {first.text() + "\n" + shortKey + "\n",
       "line 2: a ticket key is 80 bytes in base64 (openssl rand 80 | base64 -w0)"},
      {"not base64!\n",
       "line 1: a ticket key is 80 bytes in base64 (openssl rand 80 | base64 -w0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseTicketKeyFile(c.text, keys).text(), c.error);
  }
}

TEST(TicketKeys, HandedOverKeysStayNewestFirst) {
  const std::vector<TicketKey> handed = {TicketKey::random(), TicketKey::random()};
  useTicketKeys(handed, false);
  const std::vector<TicketKey> current = currentTicketKeys();
  // Stops here on a wrong count, as the lines below index both entries.
  ASSERT_EQ(current.size(), 2u);
  EXPECT_EQ(current[0].text(), handed[0].text());
  EXPECT_EQ(current[1].text(), handed[1].text());
}

}  // namespace
}  // namespace quorvelin
