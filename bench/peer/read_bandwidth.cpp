// The read bandwidth the decode products are measured against: a plain read of a buffer far
// larger than the last-level cache, with the runtime's thread count, each thread reading its
// share as four runs side by side (as the 16-bit decode products read a weight), the median of
// several reads. One line:
//   read threads=N mib=M gbps=...
//
//   read_bandwidth [MiB [rounds]]   (default 1024 7; threads: TESSEL_CPU_THREADS, else every core)

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/common/median_time.h"
#include "bench/common/stream_reader.h"

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  if (mib <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: read_bandwidth [MiB [rounds]]\n");
    return 2;
  }
  const char* env = std::getenv("TESSEL_CPU_THREADS");
  int threads = env ? std::atoi(env) : 0;
  if (threads <= 0) threads = int(std::max(1u, std::thread::hardware_concurrency()));
  const int runs = argc > 3 ? std::atoi(argv[3]) : 4;
  std::vector<uint64_t> buf(size_t(mib) << 17, 1);  // written once, so every page is there
  bench::StreamReader reader(threads, runs);
  volatile uint64_t sink = 0;
  const double seconds = bench::median_seconds(rounds, [&] { sink = sink + reader.read(buf); });
  std::printf("read threads=%d mib=%ld gbps=%.1f\n", threads, mib, double(buf.size() * 8) / seconds / 1e9);
  return 0;
}
