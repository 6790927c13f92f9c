// Resident memory as distinct one-line prompts fill the prompt cache: a random-weight
// Qwen3-0.6B-shaped 4-bit model generates a few tokens for each of N prompts that share nothing,
// each leaving one snapshot in the cache. One line per prompt:
//   prompt_cache prompt=N rss_mb=... cache_bytes=... active_mb=... runtime_cache_mb=... misses=...
// cache_bytes is what the prompt cache counts; active_mb the runtime's live arrays and
// runtime_cache_mb the freed blocks it keeps for reuse. A snapshot should cost about its prompt's
// rows of keys and values, not a whole context.
//
//   prompt_cache_rss_bench [prompts=6] [prompt_tokens=300]

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../common/qwen3_server_state.h"
#include "common/log.h"
#include "tessel/core/proc_status.h"
#include "tessel/mlx/memory.h"
#include "tessel/server/app_state/app_state.h"
#include "tessel/server/generator_factory/generator_factory.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"

namespace {

uint64_t rss_mb() {
  auto mem = tessel::proc_status::read_proc_mem();
  return mem.ok() ? mem->rss_bytes >> 20 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int prompts = argc > 1 ? std::atoi(argv[1]) : 6;
  const uint32_t prompt_tokens = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 300;
  common::set_min_log_level(std::getenv("BENCH_DEBUG") ? common::LogLevel::Debug : common::LogLevel::Warn);
  testkit::TempDir dir("prompt-cache-rss-bench");
  const std::string id = "qwen3-0.6b-4bit";
  tessel::server::AppState state = qwen3_server_state(dir.path(), id);
  auto ensured = state.ensure_loaded(id);
  if (!ensured.ok()) {
    std::fprintf(stderr, "load failed: %s\n", ensured.error().c_str());
    return 1;
  }
  std::printf("prompt_cache loaded rss_mb=%llu\n", static_cast<unsigned long long>(rss_mb()));
  for (int p = 1; p <= prompts; ++p) {
    tessel::server::engine::GenerationRequest request;
    request.model_id = id;
    // Ids no other prompt starts with.
    for (uint32_t i = 0; i < prompt_tokens; ++i) request.prompt_ids.push_back((1000 * static_cast<uint32_t>(p) + i) % 150000);
    request.max_tokens = 4;
    auto stream = ensured->generator->generate(std::move(request));
    while (stream.receive().status == tessel::async::ReceiveStatus::Value) {
    }
    const auto stats = ensured->generator->cache_stats();
    const uint64_t active = tessel::mlx::memory::active_memory().value_or(0);
    const uint64_t kept = tessel::mlx::memory::cache_memory().value_or(0);
    std::printf("prompt_cache prompt=%d rss_mb=%llu cache_bytes=%llu active_mb=%llu runtime_cache_mb=%llu misses=%llu\n",
                p, static_cast<unsigned long long>(rss_mb()),
                static_cast<unsigned long long>(stats ? stats->bytes : 0),
                static_cast<unsigned long long>(active >> 20), static_cast<unsigned long long>(kept >> 20),
                static_cast<unsigned long long>(stats ? stats->misses : 0));
    std::fflush(stdout);
  }
  return 0;
}
