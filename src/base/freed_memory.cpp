#include "base/freed_memory.h"

#include <malloc.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <new>

// The address and thread sanitizers' allocators have new and delete of their own, which must stay
// paired.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVELIN_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#define QUORVELIN_SANITIZED_ALLOCATOR \
  (__has_feature(address_sanitizer) || __has_feature(thread_sanitizer))
#else
#define QUORVELIN_SANITIZED_ALLOCATOR 0
#endif

namespace quorvelin {

namespace {

std::atomic<bool> wipingFreedMemory{true};

#if !QUORVELIN_SANITIZED_ALLOCATOR
void wipeAndFree(void* block) noexcept {
  if (block == nullptr) return;
  if (wipingFreedMemory.load(std::memory_order_relaxed)) {
    OPENSSL_cleanse(block, ::malloc_usable_size(block));
  }
  std::free(block);
}

void* allocate(std::size_t size) {
  // A zero-size request must still give a unique block.
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
#endif

}  // namespace

void stopWipingFreedMemory() { wipingFreedMemory.store(false, std::memory_order_relaxed); }

void forgetSecret(std::string& text) {
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
  text.shrink_to_fit();
}

[[gnu::noinline]] void wipeStackBelow() {
  // Deeper than any call made while the keys were read and set up goes.
  char below[64 * 1024];
  OPENSSL_cleanse(below, sizeof below);
}

}  // namespace quorvelin

// The program's own allocations go through these: the standard library's array, sized and
// nothrow forms call them. Aligned forms are left to the library; nothing here frees a secret
// through them.
#if !QUORVELIN_SANITIZED_ALLOCATOR
void* operator new(std::size_t size) { return quorvelin::allocate(size); }
void* operator new[](std::size_t size) { return quorvelin::allocate(size); }
void operator delete(void* block) noexcept { quorvelin::wipeAndFree(block); }
void operator delete[](void* block) noexcept { quorvelin::wipeAndFree(block); }
void operator delete(void* block, std::size_t) noexcept { quorvelin::wipeAndFree(block); }
void operator delete[](void* block, std::size_t) noexcept { quorvelin::wipeAndFree(block); }
#endif
