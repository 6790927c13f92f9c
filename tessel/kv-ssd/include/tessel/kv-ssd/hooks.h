#pragma once
// What the SSD KV tier reports as it works, without knowing who listens: four process-wide
// slots, each filled at most once (the server fills them at start) and read on every report.
// An empty slot costs one atomic load.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace tessel::kv_ssd {

template <class... Args>
class HookSlot {
 public:
  using Hook = std::function<void(Args...)>;

  // Fills the slot; false when it already holds a hook (the new one is dropped).
  bool set(Hook hook) {
    std::lock_guard lock(set_mutex_);
    if (storage_) return false;
    storage_ = std::make_unique<const Hook>(std::move(hook));
    hook_.store(storage_.get(), std::memory_order_release);
    return true;
  }

  // Calls the hook when the slot holds one.
  void operator()(Args... args) const {
    if (const Hook* hook = hook_.load(std::memory_order_acquire)) (*hook)(args...);
  }

  bool is_set() const { return hook_.load(std::memory_order_acquire) != nullptr; }

 private:
  std::mutex set_mutex_;
  std::unique_ptr<const Hook> storage_;  // never replaced once set
  std::atomic<const Hook*> hook_{nullptr};
};

// After each spilled block: the spill's duration in microseconds and the bytes written.
HookSlot<uint64_t, uint64_t>& spill_hook();
// After each hydration from disk: its duration in microseconds and the bytes read.
HookSlot<uint64_t, uint64_t>& hydrate_hook();
// After a namespace is pruned to its budget at attach: the namespace and its bytes on disk.
HookSlot<std::string_view, uint64_t>& bytes_used_hook();
// After the same pruning: the namespace and the number of blocks evicted.
HookSlot<std::string_view, uint64_t>& evictions_hook();

}  // namespace tessel::kv_ssd
