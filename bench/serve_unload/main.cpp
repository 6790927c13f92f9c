// Resident memory of the server process around model unloads: a random-weight Qwen3-0.6B-shaped
// 4-bit model is loaded through the server's slots, generates a few tokens, and is unloaded, a
// few times over. One line per cycle:
//   serve unload cycle=N rss_loaded_mb=... rss_before=... rss_after=...
// rss_before is resident memory with the model loaded and used, rss_after right after its
// unload (which returns freed arenas to the system).
//
//   serve_unload_bench [cycles=5]

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../common/qwen3_server_state.h"
#include "common/log.h"
#include "tessel/core/proc_status.h"
#include "tessel/server/app_state/app_state.h"
#include "tessel/server/generator_factory/generator_factory.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"

namespace {

uint64_t rss_mb() {
  auto mem = tessel::proc_status::read_proc_mem();
  return mem.ok() ? mem->rss_bytes >> 20 : 0;
}

// A few greedy tokens, so that the run's caches exist before the unload.
void generate(const std::shared_ptr<tessel::server::engine::Generator>& generator, const std::string& id) {
  tessel::server::engine::GenerationRequest request;
  request.model_id = id;
  request.prompt_ids = {1, 2, 3, 4, 5, 6, 7, 8};
  request.max_tokens = 8;
  request.sampling.temperature = 0.0f;
  auto stream = generator->generate(std::move(request));
  while (stream.receive().status == tessel::async::ReceiveStatus::Value) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 5;
  common::set_min_log_level(common::LogLevel::Warn);
  testkit::TempDir dir("serve-unload-bench");
  const std::string id = "qwen3-0.6b-4bit";
  tessel::server::AppState state = qwen3_server_state(dir.path(), id);

  std::printf("serve unload start rss_mb=%llu\n", static_cast<unsigned long long>(rss_mb()));
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    auto ensured = state.ensure_loaded(id);
    if (!ensured.ok()) {
      std::fprintf(stderr, "load failed: %s\n", ensured.error().c_str());
      return 1;
    }
    const uint64_t loaded = rss_mb();
    generate(ensured->generator, id);
    ensured->lease.reset();
    ensured->generator.reset();
    const uint64_t before = rss_mb();
    state.unload_with_reason(id, tessel::server::UnloadReason::Explicit);
    const uint64_t after = rss_mb();
    std::printf("serve unload cycle=%d rss_loaded_mb=%llu rss_before=%llu rss_after=%llu\n", cycle,
                static_cast<unsigned long long>(loaded), static_cast<unsigned long long>(before),
                static_cast<unsigned long long>(after));
    std::fflush(stdout);
  }
  return 0;
}
