/*
 * Serves small allocations from nine power-of-two free lists, each behind its own mutex. class_of
 * picks the list, take pops a block or allocates one, and give pushes it back, or frees it once
 * the list is full.
 */
#include "tcr-small-blocks.h"

#include <bit>
#include <cstdlib>
#include <mutex>

namespace tessel::tcr::detail {
namespace {

constexpr int kClasses = std::countr_zero(SmallBlocks::kMaxBytes) - std::countr_zero(SmallBlocks::kMinBytes) + 1;

// 100 bytes round up to 128, which is class 1. A size above kMaxBytes would index past the last
// list.
int class_of(size_t bytes) {
  const size_t c = std::bit_ceil(bytes < SmallBlocks::kMinBytes ? SmallBlocks::kMinBytes : bytes);
  return std::countr_zero(c) - std::countr_zero(SmallBlocks::kMinBytes);
}

struct Lists {
  struct alignas(64) List {
    std::mutex mu;
    int count = 0;
    void* blocks[SmallBlocks::kKeepPerClass];
  };
  List of[kClasses];
};

Lists& lists() {
  static Lists* l = new Lists();  // lives past static destruction of buffers freed late
  return *l;
}

}  // namespace

size_t SmallBlocks::class_bytes(size_t bytes) { return kMinBytes << class_of(bytes); }

void* SmallBlocks::take(size_t bytes) {
  const int c = class_of(bytes);
  Lists::List& list = lists().of[c];
  {
    std::lock_guard lock(list.mu);
    // The block given back last goes out first, with its old contents still in it.
    if (list.count > 0) return list.blocks[--list.count];
  }
  return std::aligned_alloc(64, kMinBytes << c);
}

void SmallBlocks::give(void* block, size_t capacity) {
  Lists::List& list = lists().of[class_of(capacity)];
  {
    std::lock_guard lock(list.mu);
    if (list.count < kKeepPerClass) {
      list.blocks[list.count++] = block;
      return;
    }
  }
  std::free(block);
}

void SmallBlocks::clear() {
  for (Lists::List& list : lists().of) {
    std::lock_guard lock(list.mu);
    while (list.count > 0) std::free(list.blocks[--list.count]);
  }
}

size_t SmallBlocks::kept_bytes() {
  size_t total = 0;
  int c = 0;
  for (Lists::List& list : lists().of) {
    // Lists are locked one at a time, so the total can mix moments while other threads take and
    // give.
    std::lock_guard lock(list.mu);
    total += size_t(list.count) * (kMinBytes << c++);
  }
  return total;
}

}  // namespace tessel::tcr::detail
