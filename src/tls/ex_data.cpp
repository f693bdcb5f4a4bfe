#include "tls/ex_data.h"

#include <openssl/crypto.h>

#include <array>
#include <map>

#include "tls/context.h"
#include "tls/server_sessions.h"
#include "tls/worker_libraries.h"

namespace quorvelin {

namespace {

struct SlotKind {
  int objectClass;
  CRYPTO_EX_free* free;
};

// In the order of ExSlot.
constexpr std::array<SlotKind, 4> kSlots = {{
    {CRYPTO_EX_INDEX_SSL_CTX, freeEndpointSlot},
    {CRYPTO_EX_INDEX_SSL_CTX, ServerSessions::freeSlot},
    {CRYPTO_EX_INDEX_SSL, nullptr},
    {CRYPTO_EX_INDEX_SSL, nullptr},
}};

int newIndex(const SlotKind& kind, bool withCallbacks) {
  return CRYPTO_get_ex_new_index(kind.objectClass, 0, nullptr, nullptr, nullptr,
                                 withCallbacks ? kind.free : nullptr);
}

const std::array<int, kSlots.size()>& globalNumbers() {
  static const std::array<int, kSlots.size()> numbers = [] {
    const LibraryScope global(OSSL_LIB_CTX_get0_global_default());
    std::array<int, kSlots.size()> made{};
    for (size_t i = 0; i < kSlots.size(); ++i) made[i] = newIndex(kSlots[i], true);
    return made;
  }();
  return numbers;
}

}  // namespace

int exIndex(ExSlot slot) { return globalNumbers()[static_cast<size_t>(slot)]; }

bool registerExSlots() {
  const std::array<int, kSlots.size()>& wanted = globalNumbers();
  // A fresh context numbers each class from 1 (0 is the library's application data); numbers
  // the global default gave to others are taken by placeholders that nobody uses here.
  std::map<int, int> next;
  for (size_t i = 0; i < kSlots.size(); ++i) {
    int& number = next.try_emplace(kSlots[i].objectClass, 1).first->second;
    if (wanted[i] < 0 || number > wanted[i]) return false;
    for (; number < wanted[i]; ++number) {
      if (newIndex(kSlots[i], false) != number) return false;
    }
    if (newIndex(kSlots[i], true) != number) return false;
    ++number;
  }
  return true;
}

}  // namespace quorvelin
