#pragma once
// Optional per-operation timing and pool figures. While profiling is off each hook costs one
// relaxed atomic load.

#include <atomic>
#include <cstdint>

namespace tessel::tcr::detail {

extern std::atomic<bool> g_profiling;

inline bool profiling() { return g_profiling.load(std::memory_order_relaxed); }

uint64_t profile_now_ns();

// Times one runtime call under its operation name (a string literal). Time spent in calls
// nested inside it (a closure's operations) is counted for those calls only.
class OpTimer {
 public:
  explicit OpTimer(const char* op) {
    if (profiling()) begin(op);
  }
  ~OpTimer() {
    if (op_) end();
  }
  OpTimer(const OpTimer&) = delete;
  OpTimer& operator=(const OpTimer&) = delete;

 private:
  void begin(const char* op);
  void end();
  const char* op_ = nullptr;
  uint64_t start_ = 0;
  uint64_t outer_child_ = 0;
};

// One parallel job: its wall time and the time threads spent inside its chunks.
void profile_pool_job(uint64_t wall_ns, uint64_t busy_ns, int threads);

}  // namespace tessel::tcr::detail
