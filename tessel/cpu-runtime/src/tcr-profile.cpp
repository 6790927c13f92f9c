/*
 * Adds up calls and own time per operation name, and wall and idle time of pool jobs, in one
 * mutex-guarded record. Running timers on a thread form a stack: begin saves the enclosing timer's
 * nested time in outer_child_, and end restores it with its own elapsed time added.
 */
#include "tcr-profile.h"

#include <time.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "tessel/cpu-runtime/tcr.h"

namespace tessel::tcr {
namespace detail {

std::atomic<bool> g_profiling{false};

namespace {

struct OpStat {
  const char* name;
  uint64_t calls = 0;
  uint64_t ns = 0;
};

struct Totals {
  std::mutex mu;
  std::vector<OpStat> ops;  // few kinds: a linear search is cheaper than hashing
  uint64_t jobs = 0, job_wall_ns = 0, job_idle_ns = 0;
};

Totals& totals() {
  static Totals* t = new Totals();
  return *t;
}

// Time of the nested calls finished inside the innermost running OpTimer of this thread.
thread_local uint64_t t_child_ns = 0;

void record(const char* op, uint64_t ns) {
  Totals& t = totals();
  std::lock_guard lock(t.mu);
  for (auto& s : t.ops) {
    // Equal literals may have different addresses, so strcmp decides when the pointers differ.
    if (s.name == op || std::strcmp(s.name, op) == 0) {
      ++s.calls;
      s.ns += ns;
      return;
    }
  }
  // Only the pointer is kept, so the name must outlive the record.
  t.ops.push_back(OpStat{op, 1, ns});
}

}  // namespace

uint64_t profile_now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

void OpTimer::begin(const char* op) {
  op_ = op;
  outer_child_ = t_child_ns;
  t_child_ns = 0;
  start_ = profile_now_ns();
}

void OpTimer::end() {
  uint64_t elapsed = profile_now_ns() - start_;
  // The clamp stops the unsigned difference from wrapping.
  uint64_t own = elapsed > t_child_ns ? elapsed - t_child_ns : 0;
  record(op_, own);
  // Passes up the full elapsed time, not just own time. If A takes 100 and holds B of 40, which
  // holds C of 10, they record 60, 30 and 10.
  t_child_ns = outer_child_ + elapsed;
}

void profile_pool_job(uint64_t wall_ns, uint64_t busy_ns, int threads) {
  Totals& t = totals();
  std::lock_guard lock(t.mu);
  ++t.jobs;
  t.job_wall_ns += wall_ns;
  // Four threads over 100 ns give 400; with 350 busy, 50 count as idle.
  uint64_t capacity = wall_ns * uint64_t(threads);
  t.job_idle_ns += capacity > busy_ns ? capacity - busy_ns : 0;
}

}  // namespace detail

using namespace detail;

// Timers read the flag only on construction, so one already running still records after profiling
// is turned off.
void profile_set_enabled(bool on) { g_profiling.store(on, std::memory_order_relaxed); }

void profile_reset() {
  Totals& t = totals();
  std::lock_guard lock(t.mu);
  t.ops.clear();
  t.jobs = t.job_wall_ns = t.job_idle_ns = 0;
}

size_t profile_ops(profile_op* out, size_t capacity) {
  Totals& t = totals();
  std::lock_guard lock(t.mu);
  for (size_t i = 0; i < t.ops.size() && i < capacity; ++i)
    out[i] = profile_op{t.ops[i].name, t.ops[i].calls, t.ops[i].ns};
  // The full count, even when capacity cut the copy short, so a caller can tell that entries are
  // left.
  return t.ops.size();
}

profile_pool profile_pool_totals() {
  Totals& t = totals();
  std::lock_guard lock(t.mu);
  return profile_pool{t.jobs, t.job_wall_ns, t.job_idle_ns};
}

}  // namespace tessel::tcr
