/*
 * Switches, clears and reads the runtime's profile counters, copying them into a Figures value.
 */
#include "tessel/mlx/profile.h"

#include "tessel/cpu-runtime/tcr.h"

namespace tessel::mlx::profile {

void set_enabled(bool on) { tcr::profile_set_enabled(on); }

void reset() { tcr::profile_reset(); }

Figures read() {
  Figures f;
  std::vector<tcr::profile_op> ops(64);
  size_t n = tcr::profile_ops(ops.data(), ops.size());
  if (n > ops.size()) {
    ops.resize(n);
    // The first call reported more entries than fit, so ask again with room; the count may have
    // changed in between, and the minimum keeps the loop inside the filled part.
    n = std::min(n, tcr::profile_ops(ops.data(), ops.size()));
  }
  for (size_t i = 0; i < n; ++i) f.ops.push_back(OpTime{ops[i].name, ops[i].calls, ops[i].nanoseconds});
  const tcr::profile_pool pool = tcr::profile_pool_totals();
  f.parallel_jobs = pool.jobs;
  f.job_wall_nanoseconds = pool.wall_nanoseconds;
  f.pool_idle_nanoseconds = pool.idle_nanoseconds;
  return f;
}

}  // namespace tessel::mlx::profile
