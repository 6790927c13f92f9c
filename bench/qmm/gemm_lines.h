#pragma once

namespace bench {

// Prints one line per prefill product shape, weight kind and thread count (1 and all, or
// only_threads when it is one of them).
void print_gemm_lines(int repeats, int only_threads = 0);

}  // namespace bench
