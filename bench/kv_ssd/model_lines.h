#pragma once
// The SSD tier on a random-weight model of Qwen3-0.6B's shape: a prefix hydrated from its block
// against the same prefix prefilled, decode right after each, and the generating thread's cost
// of handing an evicted entry to the spill thread.

#include <filesystem>

namespace kvbench {

// model_dir: a folder of that shape (written there when it has no config.json, and kept), or
// empty to write one into work_dir.
void bench_model_lines(const std::filesystem::path& work_dir, const std::filesystem::path& model_dir, int runs,
                       int prefix_tokens, int decode_tokens);

}  // namespace kvbench
