/*
 * Turns a "key: value; key: value" text into TlsSettings fields. applyCustom splits the text into
 * items and passes each lower-cased key with its value to applySetting, which picks the parser.
 * The parsers that can refuse a value write their output only after accepting all of it, so a
 * refused item leaves its own field as it was. Cipher suite names are looked up in a global table,
 * so fillCipherSuiteNames has to run before the first cipherSuites item is parsed.
 */
#include "tls/custom_settings.h"

#include <openssl/crypto.h>

#include <span>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/unicode_trim.h"

namespace quorvelin {

std::unordered_map<std::string, uint16_t> cipherSuiteNames;

void fillCipherSuiteNames() {
  // Filled aside and moved in whole. Keys must be lower case, since parseCipherSuites lowers a
  // name before looking it up.
  std::unordered_map<std::string, uint16_t> names;
  names.reserve(22);
  names.insert({
      {"rsa-rc4_128_sha", 0x0005},
      {"rsa-3des_ede_cbc_sha", 0x000A},
      {"rsa-aes_128_cbc_sha", 0x002F},
      {"rsa-aes_256_cbc_sha", 0x0035},
      {"rsa-aes_128_cbc_sha256", 0x003C},
      {"rsa-aes_128_gcm_sha256", 0x009C},
      {"rsa-aes_256_gcm_sha384", 0x009D},
      {"ecdhe_ecdsa-rc4_128_sha", 0xC007},
      {"ecdhe_ecdsa-aes_128_cbc_sha", 0xC009},
      {"ecdhe_ecdsa-aes_256_cbc_sha", 0xC00A},
      {"ecdhe_rsa-rc4_128_sha", 0xC011},
      {"ecdhe_rsa-3des_ede_cbc_sha", 0xC012},
      {"ecdhe_rsa-aes_128_cbc_sha", 0xC013},
      {"ecdhe_rsa-aes_256_cbc_sha", 0xC014},
      {"ecdhe_ecdsa-aes_128_cbc_sha256", 0xC023},
      {"ecdhe_rsa-aes_128_cbc_sha256", 0xC027},
      {"ecdhe_rsa-aes_128_gcm_sha256", 0xC02F},
      {"ecdhe_ecdsa-aes_128_gcm_sha256", 0xC02B},
      {"ecdhe_rsa-aes_256_gcm_sha384", 0xC030},
      {"ecdhe_ecdsa-aes_256_gcm_sha384", 0xC02C},
      {"ecdhe_rsa-chacha20_poly1305_sha256", 0xCCA8},
      {"ecdhe_ecdsa-chacha20_poly1305_sha256", 0xCCA9},
  });
  cipherSuiteNames = std::move(names);
}

namespace {

// One accepted spelling, in lower case, and the protocol number it stands for.
struct Word {
  std::string_view word;
  uint16_t number;
};

constexpr Word kVersions[] = {
    {"ssl3.0", 0x0300}, {"tls1.0", 0x0301}, {"tls1.1", 0x0302},
    {"tls1.2", 0x0303}, {"tls1.3", 0x0304},
};

// TLS named-group identifiers; the hybrid post-quantum one by the name Go gives it.
constexpr Word kCurves[] = {
    {"p256", 23}, {"p384", 24}, {"p521", 25}, {"x25519", 29}, {"x25519mlkem768", kX25519MLKEM768},
};

// Only ASCII letters change: every word these settings accept is ASCII.
std::string lowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Every piece between separators, empty ones included.
std::vector<std::string_view> splitAll(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  // Empty text gives one empty piece, and the pieces are views that must not outlive the text.
  for (size_t start = 0;;) {
    const size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    // At most text.size(), where find gives npos and substr an empty view: "a," ends as "a" and
    // "".
    start = end + 1;
  }
}

// Compares exactly, so the caller lowers the text first; null when no word matches.
const Word* findWord(std::span<const Word> words, std::string_view lowered) {
  for (const Word& entry : words) {
    if (entry.word == lowered) return &entry;
  }
  return nullptr;
}

Error parseVersion(std::string_view value, std::string_view errorFormat, uint16_t& version) {
  // The lowered temporary may die here, because the result points into the static table.
  const Word* found = findWord(kVersions, lowerAscii(value));
  if (found == nullptr) return Error(Sprintf(errorFormat, {std::string(value)}));
  version = found->number;
  return {};
}

Error parseCipherSuites(std::string_view value, std::vector<uint16_t>& suites) {
  // Kept in a named string because the pieces below are views into it. Refusals therefore quote
  // the name in lower case.
  const std::string lowered = lowerAscii(value);
  std::vector<uint16_t> ids;
  for (const std::string_view element : splitAll(lowered, ',')) {
    const std::string name(trimUnicodeSpace(element));
    const auto found = cipherSuiteNames.find(name);
    // An empty name is not in the table either, so an empty value or a trailing comma is refused.
    if (found == cipherSuiteNames.end()) {
      return Error(Sprintf("Invalid custom setting: \"cipherSuites: %s\"", {name}));
    }
    ids.push_back(found->second);
  }
  // Replaces the list rather than adding to it: of two cipherSuites items, the later one counts.
  suites = std::move(ids);
  return {};
}

// Splits the value as written and lowers each name only for the lookup, so that errors quote the
// user's own spelling.
Error parseCurves(std::string_view value, std::vector<uint16_t>& curves) {
  std::vector<uint16_t> ids;
  for (const std::string_view element : splitAll(value, ',')) {
    const std::string_view curve = trimUnicodeSpace(element);
    const Word* found = findWord(kCurves, lowerAscii(curve));
    if (found == nullptr) {
      return Error(
          Sprintf("Invalid custom setting: \"CurvePreferences: %s\"", {std::string(curve)}));
    }
    // Refused at start, not at every handshake.
    if (!libraryHasGroup(found->number)) {
      return Error(
          Sprintf("Invalid custom setting: \"CurvePreferences: %s\": %s has no such key exchange, "
                  "OpenSSL 3.5 and later have it",
                  {std::string(curve), std::string(OpenSSL_version(OPENSSL_VERSION))}));
    }
    ids.push_back(found->number);
  }
  curves = std::move(ids);
  return {};
}

// Refuses nothing and keeps the case, since ALPN names are compared byte for byte. An empty value
// gives a list of one empty name.
void parseNextProtos(std::string_view value, std::vector<std::string>& protos) {
  protos.clear();
  for (const std::string_view element : splitAll(value, ',')) {
    protos.emplace_back(trimUnicodeSpace(element));
  }
}

// Exactly "true" or "false": other spellings are refused rather than guessed.
Error parseSwitch(std::string_view value, std::string_view errorFormat, bool& on) {
  if (value == "true") {
    on = true;
  } else if (value == "false") {
    on = false;
  } else {
    return Error(Sprintf(errorFormat, {std::string(value)}));
  }
  return {};
}

// Expects the key already in lower case; an unknown key, an empty one included, is an error rather
// than being ignored.
Error applySetting(const std::string& key, std::string_view value, TlsSettings& settings) {
  if (key == "maxversion") {
    return parseVersion(value, "Invalid custom setting: \"maxVersion: %s\"", settings.MaxVersion);
  }
  if (key == "minversion") {
    return parseVersion(value, "Invalid custom setting: \"minVersion: %s\"", settings.MinVersion);
  }
  if (key == "ciphersuites") return parseCipherSuites(value, settings.CipherSuites);
  if (key == "curvepreferences") return parseCurves(value, settings.CurvePreferences);
  if (key == "nextprotos") {
    parseNextProtos(value, settings.NextProtos);
    return {};
  }
  if (key == "sessionticketsdisabled") {
    return parseSwitch(value, "Invalid custom setting: \"SessionTicketsDisabled: %s\"",
                       settings.SessionTicketsDisabled);
  }
  if (key == "dynamicrecordsizingdisabled") {
    return parseSwitch(value, "Invalid custom setting: \"DynamicRecordSizingDisabled: %s\"",
                       settings.DynamicRecordSizingDisabled);
  }
  return Error(Sprintf("Unknown custom setting: \"%s\"", {key}));
}

}  // namespace

Error applyCustom(std::string_view text, TlsSettings& settings) {
  for (const std::string_view item : splitAll(text, ';')) {
    // Only the first colon separates, so a value may hold more of them. For "MinVersion: TLS1.2"
    // it is at 10, the key becomes "minversion", and parseVersion stores 0x0303.
    const size_t colon = item.find(':');
    // Lets empty text and a trailing semicolon pass; a bare word without a colon is skipped as
    // well.
    if (colon == std::string_view::npos) continue;
    const std::string key = lowerAscii(trimUnicodeSpace(item.substr(0, colon)));
    const std::string_view value = trimUnicodeSpace(item.substr(colon + 1));
    if (Error err = applySetting(key, value, settings)) return err;
  }
  return {};
}

}  // namespace quorvelin
