/*
 * Checks the parsers that turn configuration words for client authentication and peer verification
 * into enum values. Both tests run a table of words through a parser, compare the text of the
 * returned error, and look at the parsed value only when no error is expected. Letter case and
 * surrounding blanks must not matter, and an empty word is accepted as none or standard.
 */
#include "config/tls_words.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvelin {
namespace {

TEST(TlsWords, ModeWordsInAnyCaseBetweenBlanksAndNothingElse) {
  struct Case {
    std::string word;
    ClientAuthMode mode;
    std::string error;  // "" when the word is known
  };
  // The client-auth errors end with this same list, so a failing row spells out only the part that
  // quotes the rejected word.
  const std::string expected = ", expected no, request, any, optional or required";
  const Case cases[] = {
      {"", ClientAuthMode::none, ""},
      {" \t", ClientAuthMode::none, ""},
      {"no", ClientAuthMode::none, ""},
      {"Request", ClientAuthMode::request, ""},
      {"ANY", ClientAuthMode::requireAny, ""},
      {" optional\n", ClientAuthMode::verifyIfGiven, ""},
      {"\tRequired ", ClientAuthMode::requireAndVerify, ""},
      {"requried", ClientAuthMode::none, "client-auth: unknown word \"requried\"" + expected},
      {"re quired", ClientAuthMode::none, "client-auth: unknown word \"re quired\"" + expected},
      {"\"yes\"", ClientAuthMode::none, "client-auth: unknown word \"\\\"yes\\\"\"" + expected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE('"' + c.word + '"');
    ClientAuthMode mode = ClientAuthMode::none;
    EXPECT_EQ(parseClientAuth(c.word, mode).text(), c.error);
    // A rejected word is tested by its error alone; the mode in those rows is just a filler.
    if (c.error.empty()) EXPECT_EQ(mode, c.mode);
  }
}

TEST(TlsWords, VerificationWordsOfEachSide) {
  struct Case {
    bool serverSide;  // client-verify, else server-verify
    std::string word;
    PeerVerify verify;
    std::string error;
  };
  const Case cases[] = {
      {true, "", PeerVerify::standard, ""},
      {true, " CERT", PeerVerify::pinned, ""},
      {true, "skip", PeerVerify::standard, "client-verify: unknown word \"skip\", expected cert"},
      {false, "", PeerVerify::standard, ""},
      {false, "Cert", PeerVerify::pinned, ""},
      {false, "skip ", PeerVerify::skip, ""},
      {false, "sk1p", PeerVerify::standard,
       "server-verify: unknown word \"sk1p\", expected cert or skip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE('"' + c.word + '"');
    PeerVerify verify = PeerVerify::standard;
    // The side picks the parser, and their words differ: skip is an error for client-verify but
    // gives PeerVerify::skip for server-verify.
    const Error err =
        c.serverSide ? parseClientVerify(c.word, verify) : parseServerVerify(c.word, verify);
    EXPECT_EQ(err.text(), c.error);
    if (c.error.empty()) EXPECT_EQ(verify, c.verify);
  }
}

}  // namespace
}  // namespace quorvelin
