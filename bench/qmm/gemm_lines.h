#pragma once

namespace bench {

// Prints one line per prefill product shape, weight kind, row count (256 and 512, or only_rows)
// and thread count (1, all and all x 1, or only those of only_threads when it is 1 or all).
void print_gemm_lines(int repeats, int only_threads = 0, int only_rows = 0);

}  // namespace bench
