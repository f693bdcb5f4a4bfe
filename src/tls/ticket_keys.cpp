#include "tls/ticket_keys.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

namespace quorvelin {

namespace {

constexpr auto kRotation = std::chrono::hours(24);
// The newest key and the two before it.
constexpr size_t kKeptKeys = 3;
constexpr size_t kKeyBytes = 80;

using Clock = std::chrono::steady_clock;

// Never changed once made: a rotation or a hand-over makes a new one.
struct KeySet {
  std::vector<TicketKey> keys;  // newest first
  bool fixed = false;
  Clock::time_point newestSince;
};
using KeySetPtr = std::shared_ptr<const KeySet>;

// Read at every ticket, replaced once a day. Each worker thread keeps the set it last saw and
// takes the lock only when the generation has moved on: a ticket costs an atomic load, not a
// lock that every worker's handshakes contend for.
std::mutex keysMutex;
KeySetPtr currentKeys;  // under keysMutex
std::atomic<uint64_t> keysGeneration{0};

struct SeenKeys {
  uint64_t generation = UINT64_MAX;
  KeySetPtr keys;
};
thread_local SeenKeys seenKeys;

// With keysMutex held.
void replaceKeys(KeySet next) {
  currentKeys = std::make_shared<const KeySet>(std::move(next));
  keysGeneration.fetch_add(1, std::memory_order_release);
}

// With keysMutex held: the newest key first, and the kept ones after it.
void rotateKeys(Clock::time_point now) {
  KeySet next = currentKeys ? *currentKeys : KeySet{};
  next.keys.insert(next.keys.begin(), TicketKey::random());
  if (next.keys.size() > kKeptKeys) next.keys.resize(kKeptKeys);
  next.newestSince = now;
  replaceKeys(std::move(next));
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string toBase64(const unsigned char* data, size_t size) {
  std::string text;
  for (size_t i = 0; i < size; i += 3) {
    const uint32_t chunk = (uint32_t{data[i]} << 16) |
                           (i + 1 < size ? uint32_t{data[i + 1]} << 8 : 0) |
                           (i + 2 < size ? uint32_t{data[i + 2]} : 0);
    text += kBase64[(chunk >> 18) & 63];
    text += kBase64[(chunk >> 12) & 63];
    text += i + 1 < size ? kBase64[(chunk >> 6) & 63] : '=';
    text += i + 2 < size ? kBase64[chunk & 63] : '=';
  }
  return text;
}

bool fromBase64(std::string_view text, std::vector<unsigned char>& out) {
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    const char* found = std::strchr(kBase64, c);
    if (found == nullptr || c == '\0') return false;
    bits = (bits << 6) | static_cast<uint32_t>(found - kBase64);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<unsigned char>((bits >> count) & 0xff));
    }
  }
  return true;
}

// The keys to use now, as this thread last saw them: made at the first use, rotated when the
// newest is a day old. The set stays valid on this thread until its next call.
const KeySet& keysForUse() {
  if (seenKeys.generation != keysGeneration.load(std::memory_order_acquire)) {
    const std::lock_guard lock(keysMutex);
    seenKeys = {keysGeneration.load(std::memory_order_relaxed), currentKeys};
  }
  const Clock::time_point now = Clock::now();
  const KeySetPtr& seen = seenKeys.keys;
  if (!seen || seen->keys.empty() || (!seen->fixed && now - seen->newestSince >= kRotation)) {
    const std::lock_guard lock(keysMutex);
    // Another thread may have rotated meanwhile.
    if (currentKeys == seenKeys.keys) rotateKeys(now);
    seenKeys = {keysGeneration.load(std::memory_order_relaxed), currentKeys};
  }
  return *seenKeys.keys;
}

int sealOrOpen(SSL*, unsigned char* keyName, unsigned char* iv, EVP_CIPHER_CTX* cipher,
               EVP_MAC_CTX* mac, int encrypt) {
  const std::vector<TicketKey>& keys = keysForUse().keys;
  const TicketKey* key = &keys.front();
  if (encrypt) {
    std::memcpy(keyName, key->name.data(), key->name.size());
    if (RAND_bytes(iv, EVP_MAX_IV_LENGTH) != 1) return -1;
  } else {
    const auto found = std::find_if(keys.begin(), keys.end(), [&](const TicketKey& candidate) {
      return std::memcmp(candidate.name.data(), keyName, candidate.name.size()) == 0;
    });
    // A rotated-out or unknown key: a full handshake, and a new ticket after it.
    if (found == keys.end()) return 0;
    key = &*found;
  }
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(
          OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(key->hmac.data()), key->hmac.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end()};
  if (EVP_MAC_CTX_set_params(mac, params) != 1) return -1;
  const int ready =
      encrypt ? EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key->aes.data(), iv)
              : EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key->aes.data(), iv);
  if (ready != 1) return -1;
  // An older key still opens the ticket; the client then gets one sealed with the newest.
  return !encrypt && key != &keys.front() ? 2 : 1;
}

}  // namespace

std::string TicketKey::text() const {
  std::array<unsigned char, kKeyBytes> bytes{};
  std::memcpy(bytes.data(), name.data(), name.size());
  std::memcpy(bytes.data() + name.size(), hmac.data(), hmac.size());
  std::memcpy(bytes.data() + name.size() + hmac.size(), aes.data(), aes.size());
  return toBase64(bytes.data(), bytes.size());
}

Error TicketKey::fromText(std::string_view line, TicketKey& key) {
  std::vector<unsigned char> bytes;
  if (!fromBase64(line, bytes) || bytes.size() != kKeyBytes) {
    return Error("a ticket key is 80 bytes in base64 (openssl rand 80 | base64 -w0)");
  }
  std::memcpy(key.name.data(), bytes.data(), key.name.size());
  std::memcpy(key.hmac.data(), bytes.data() + key.name.size(), key.hmac.size());
  std::memcpy(key.aes.data(), bytes.data() + key.name.size() + key.hmac.size(), key.aes.size());
  return {};
}

TicketKey TicketKey::random() {
  TicketKey key;
  // Without randomness nothing of TLS works either; the handshake that follows shows it.
  (void)RAND_bytes(key.name.data(), static_cast<int>(key.name.size()));
  (void)RAND_priv_bytes(key.hmac.data(), static_cast<int>(key.hmac.size()));
  (void)RAND_priv_bytes(key.aes.data(), static_cast<int>(key.aes.size()));
  return key;
}

Error parseTicketKeyFile(std::string_view text, std::vector<TicketKey>& keys) {
  keys.clear();
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    TicketKey key;
    if (Error err = TicketKey::fromText(line, key)) {
      return Error("line " + std::to_string(number) + ": " + err.text());
    }
    keys.push_back(key);
  }
  if (keys.empty()) return Error("no key in the file");
  return {};
}

void useTicketKeys(std::vector<TicketKey> keys, bool fixed) {
  if (keys.size() > kKeptKeys && !fixed) keys.resize(kKeptKeys);
  const std::lock_guard lock(keysMutex);
  // A handed-over newest key counts as new: it seals a day more at most.
  replaceKeys({std::move(keys), fixed, Clock::now()});
}

std::vector<TicketKey> currentTicketKeys() { return keysForUse().keys; }

void installTicketKeys(SSL_CTX* ctx) { SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, sealOrOpen); }

}  // namespace quorvelin
