#pragma once
// Freed small buffers (up to 16 KiB: norms, activations and index arrays of a decode step) kept
// for reuse in power-of-two size classes. A decode step makes and drops a few hundred of them;
// taking one from a list is much cheaper than an aligned heap allocation and its later free.

#include <cstddef>

namespace tessel::tcr::detail {

class SmallBlocks {
 public:
  static constexpr size_t kMinBytes = 64;
  static constexpr size_t kMaxBytes = size_t(16) << 10;
  // Blocks kept per size class; more are given back to the heap.
  static constexpr int kKeepPerClass = 64;

  // The capacity a request of `bytes` (1..kMaxBytes) is served with.
  static size_t class_bytes(size_t bytes);

  // A 64-byte aligned block of class_bytes(bytes) bytes, or null when the heap has none.
  static void* take(size_t bytes);
  // Gives back a block taken with this capacity.
  static void give(void* block, size_t capacity);
  // Frees every kept block.
  static void clear();
  // Bytes held in kept blocks.
  static size_t kept_bytes();
};

}  // namespace tessel::tcr::detail
