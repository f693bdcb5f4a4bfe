/*
 * Turns the configuration's certificate words into enum values. Each public parser hands its own
 * key name, word table, default and list of expected words to one shared template, which
 * normalises the word, looks it up, and either writes the value or builds the error. The two check
 * functions run the same parsers over a whole listen or connect record and throw the values away,
 * so a check accepts exactly the words that the parsers accept.
 */
#include "config/tls_words.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/unicode_trim.h"

namespace quorvelin {

namespace {

template <typename Value>
struct Word {
  std::string_view text;
  Value value;
};

// Writes `value` only on success; after an error the caller's variable is as it was.
template <typename Value>
Error parseWord(std::string_view key, std::string_view given, Value fallback,
                const std::vector<Word<Value>>& words, std::string_view expected, Value& value) {
  std::string word(trimUnicodeSpace(given));
  // Folds ASCII letters only, without the locale, so " Required " is looked up as "required". The
  // table words must be lower case themselves, or they could never match.
  std::transform(word.begin(), word.end(), word.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (word.empty()) {
    value = fallback;
    return {};
  }
  const auto found = std::find_if(words.begin(), words.end(),
                                  [&](const Word<Value>& known) { return known.text == word; });
  if (found == words.end()) {
    // The message shows the word as given, untrimmed and in its own case. Quotes and backslashes
    // get a backslash, so that the closing quote stays recognisable: a"b appears as "a\"b".
    std::string quoted = "\"";
    for (const char c : given) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return Error(std::string(key) + ": unknown word " + quoted + "\", expected " +
                 std::string(expected));
  }
  value = found->value;
  return {};
}

}  // namespace

Error parseClientAuth(std::string_view word, ClientAuthMode& mode) {
  static const std::vector<Word<ClientAuthMode>> words = {
      {"no", ClientAuthMode::none},
      {"request", ClientAuthMode::request},
      {"any", ClientAuthMode::requireAny},
      {"optional", ClientAuthMode::verifyIfGiven},
      {"required", ClientAuthMode::requireAndVerify},
  };
  return parseWord("client-auth", word, ClientAuthMode::none, words,
                   "no, request, any, optional or required", mode);
}

// "skip" is missing from this table, so the listen side reports it as an unknown word.
Error parseClientVerify(std::string_view word, PeerVerify& verify) {
  static const std::vector<Word<PeerVerify>> words = {{"cert", PeerVerify::pinned}};
  return parseWord("client-verify", word, PeerVerify::standard, words, "cert", verify);
}

Error parseServerVerify(std::string_view word, PeerVerify& verify) {
  static const std::vector<Word<PeerVerify>> words = {{"cert", PeerVerify::pinned},
                                                      {"skip", PeerVerify::skip}};
  return parseWord("server-verify", word, PeerVerify::standard, words, "cert or skip", verify);
}

// The two locals only satisfy the parsers' signatures. The first error wins: a bad client-auth
// hides a bad client-verify until it is corrected.
Error checkListenWords(const TCPListen& listen) {
  ClientAuthMode mode;
  PeerVerify verify;
  if (Error err = parseClientAuth(listen.ClientAuth, mode)) return err;
  return parseClientVerify(listen.ClientVerify, verify);
}

Error checkConnectWords(const TCPConnect& connect) {
  PeerVerify verify;
  return parseServerVerify(connect.ServerVerify, verify);
}

}  // namespace quorvelin
