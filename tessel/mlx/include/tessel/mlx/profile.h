#pragma once
// Where the runtime's time goes: wall time per operation kind and the worker pool's figures,
// collected while profiling is on (off by default; off costs nothing measurable).

#include <cstdint>
#include <string>
#include <vector>

namespace tessel::mlx::profile {

struct OpTime {
  std::string name;
  uint64_t calls = 0;
  uint64_t nanoseconds = 0;  // inside the runtime call, minus calls nested in it
};

struct Figures {
  std::vector<OpTime> ops;  // in order of first use
  uint64_t parallel_jobs = 0;
  uint64_t job_wall_nanoseconds = 0;
  // Thread time inside parallel jobs spent not working: waking, waiting for the slowest
  // thread, uneven shares.
  uint64_t pool_idle_nanoseconds = 0;
};

void set_enabled(bool on);
void reset();
Figures read();

}  // namespace tessel::mlx::profile
