#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace quorvelin {

// Blocks of one size given back on a thread, kept for the next taker on it, up to a number.
// Each thread has pools of its own, so taking and giving back need no lock.
template <size_t kBlockBytes, size_t kKeptBlocks>
class BlockPool {
 public:
  // Room for every block it keeps, so that giving one back never allocates.
  BlockPool() { free_.reserve(kKeptBlocks); }

  std::unique_ptr<char[]> take() {
    if (free_.empty()) return std::make_unique_for_overwrite<char[]>(kBlockBytes);
    std::unique_ptr<char[]> block = std::move(free_.back());
    free_.pop_back();
    return block;
  }
  void giveBack(std::unique_ptr<char[]> block) noexcept {
    if (free_.size() < kKeptBlocks) free_.push_back(std::move(block));
  }

 private:
  std::vector<std::unique_ptr<char[]>> free_;
};

}  // namespace quorvelin
