/*
 * Hands out one process-wide slot per hook, each a function-local static built on the first call,
 * so every caller of an accessor reaches the same slot.
 */
#include "tessel/kv-ssd/hooks.h"

namespace tessel::kv_ssd {

HookSlot<uint64_t, uint64_t>& spill_hook() {
  static HookSlot<uint64_t, uint64_t> slot;
  return slot;
}

HookSlot<uint64_t, uint64_t>& hydrate_hook() {
  static HookSlot<uint64_t, uint64_t> slot;
  return slot;
}

HookSlot<std::string_view, uint64_t>& bytes_used_hook() {
  static HookSlot<std::string_view, uint64_t> slot;
  return slot;
}

HookSlot<std::string_view, uint64_t>& evictions_hook() {
  static HookSlot<std::string_view, uint64_t> slot;
  return slot;
}

}  // namespace tessel::kv_ssd
