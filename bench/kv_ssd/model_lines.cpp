// The SSD tier on a random-weight model of Qwen3-0.6B's shape (28 layers, bf16 weights), on the
// runtime's threads (4 unless TESSEL_CPU_THREADS says otherwise). One line per case, medians of
// `runs` runs, the two cache types interleaved; in each run the prefix is prefilled, its entry
// handed to the spill sink as the prompt cache hands an evicted one, the block hydrated back (from
// the disk: the writer keeps blocks out of the page cache), and decode timed after the prefill
// and after the hydrate, taking turns every four steps:
//
//   kvhydrate codec=none|k8v4 prefix_tokens=4096 ms=... prefill_ms=... speedup=...
//   kvdecode after=prefill|hydrate codec=none|k8v4 prefix_tokens=4096 steps=64 tps=...
//   kvspill codec=none|k8v4 prefix_tokens=4096 generator_us=...
//
// ratio is the median of the runs' ratios (each run's two figures share its moment of the machine).
// ms is the hydrator's whole lookup (index query, read, rebuild, mirror, touch); generator_us is
// what the generating thread spends in the spill sink (copies of the entry's caches, their
// evaluation, the queueing), the write being the spill thread's.

#include "model_lines.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../common/qwen3_shape.h"
#include "tessel/kv-ssd/attach.h"
#include "tessel/kv-ssd/hydrate.h"
#include "tessel/kv-ssd/spill.h"
#include "tessel/kv-ssd/ssd_index.h"
#include "tessel/models/arch/loader.h"
#include "tessel/models/kv_cache/kv_cache.h"
#include "tessel/models/prefill_chunk/prefill_chunk.h"
#include "tessel/models/prefix_index/block_hashes.h"
#include "tessel/models/qwen3/generate.h"
#include "tessel/models/qwen3/model.h"
#include "tessel/models/ssd_tier/ssd_backend.h"
#include "testkit/model_folder.h"

namespace kvbench {
namespace {

namespace fs = std::filesystem;
namespace kq = tessel::kv_quant;
namespace models = tessel::models;
using tessel::mlx::Array;
using tessel::mlx::Device;
using Clock = std::chrono::steady_clock;

constexpr const char* kArch = "Qwen3ForCausalLM";
constexpr Device kDevice = Device::Gpu;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <class T>
T must(tessel::Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().display().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

void must(tessel::Result<void> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().display().c_str());
    std::exit(1);
  }
}

std::vector<uint32_t> prompt_of(int n, uint32_t vocab, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> out(static_cast<size_t>(n));
  for (uint32_t& t : out) t = rng() % vocab;
  return out;
}

// The prompt prefilled in the family's chunks as a generation does; the caches leave prefill.
std::vector<kq::KvCache> prefill(const models::qwen3::Qwen3Text& text, const std::vector<uint32_t>& prompt,
                                 const kq::KvQuant& quant) {
  // A context of twice the prompt, so that decode can follow it.
  const auto [capacity, ceiling] = models::kv_cache::kv_max_seq_and_ceiling(
      static_cast<int32_t>(2 * prompt.size()), static_cast<int32_t>(text.config.max_position_embeddings));
  std::vector<kq::KvCache> caches =
      must(models::create_layer_caches(text.layers.size(), quant, capacity, ceiling), "caches");
  const size_t chunk = std::max<size_t>(models::prefill_chunk_for("qwen3"), 1);
  const std::span<const uint32_t> ids(prompt);
  for (size_t pos = 0; pos < ids.size(); pos += chunk) {
    const size_t n = std::min(chunk, ids.size() - pos);
    const Array logits = must(text.forward_seq_with_cache(ids.subspan(pos, n), &caches, kDevice), "prefill");
    if (pos + n < ids.size()) {
      for (const kq::KvCache& c : caches) must(c.eval_prefill_state(), "prefill eval");
    } else {
      must(logits.eval(), "prefill logits");
    }
  }
  for (kq::KvCache& c : caches) must(c.exit_prefill(kDevice), "exit prefill");
  return caches;
}

// Tokens per second of `steps` greedy-shaped decode steps (a fixed token each, so both runs do the
// same work) over each set of caches, the two taking turns every few steps so that a busy moment
// of the machine weighs on both alike.
std::pair<double, double> decode_tps(const models::qwen3::Qwen3Text& text, std::vector<kq::KvCache>& a,
                                     std::vector<kq::KvCache>& b, int steps) {
  const int32_t token = 42;
  const Array input = must(
      Array::from_bytes(std::span(reinterpret_cast<const uint8_t*>(&token), 4), {1}, tessel::mlx::Dtype::I32), "token");
  auto step = [&](std::vector<kq::KvCache>& caches) {
    must(must(text.forward_arr(input, 1, &caches, kDevice), "decode").eval(), "decode eval");
  };
  step(a);  // first steps: one-time work
  step(b);
  constexpr int kTurn = 4;
  double a_ms = 0, b_ms = 0;
  for (int done = 0, turn = 0; done < steps; done += kTurn, ++turn) {
    const int n = std::min(kTurn, steps - done);
    for (int side = 0; side < 2; ++side) {
      const bool is_a = (side == 0) == (turn % 2 == 0);
      const auto t = Clock::now();
      for (int s = 0; s < n; ++s) step(is_a ? a : b);
      (is_a ? a_ms : b_ms) += ms_since(t);
    }
  }
  return {steps / (a_ms / 1e3), steps / (b_ms / 1e3)};
}

std::vector<kq::KvCache> copies(const std::vector<kq::KvCache>& caches) {
  std::vector<kq::KvCache> out;
  for (const kq::KvCache& c : caches) out.push_back(must(c.try_deep_clone(), "clone"));
  return out;
}

struct CodecFigures {
  std::vector<double> hydrate_ms, prefill_ms, spill_us, decode_prefill, decode_hydrate, decode_ratio;
};

void run_once(const models::qwen3::Qwen3Text& text, const kq::KvQuant& quant, int prefix_tokens, int decode_tokens,
              uint32_t seed, CodecFigures& f) {
  const std::string ns = "bench-" + quant.fmt() + "-" + std::to_string(seed);
  const uint64_t layout = tessel::kv_ssd::layout_key(kArch, text.layers.size(), text.config.num_key_value_heads,
                                                      text.config.head_dim, quant);
  const std::vector<uint32_t> prompt = prompt_of(prefix_tokens, static_cast<uint32_t>(text.config.vocab_size), seed);

  const auto t_prefill = Clock::now();
  std::vector<kq::KvCache> prefilled = prefill(text, prompt, quant);
  f.prefill_ms.push_back(ms_since(t_prefill));

  // The prompt cache's spill sink over the tier's spiller, fed the entry as an eviction does.
  models::TextCacheEntry entry;
  entry.token_ids = prompt;
  entry.hashes = models::chained_block_hashes_seeded(prompt, tessel::kv_ssd::block_hash_seed(quant, layout));
  entry.caches = copies(prefilled);
  entry.quant = models::KvQuantKey{quant};
  models::KvSsdBackend<models::TextCacheEntry> backend(std::nullopt, 1);
  const models::AttachParams<models::KvQuantKey> params{ns, models::KvQuantKey{quant}, layout, kDevice == Device::Gpu};
  {
    auto sink = backend.spawn_spiller(params);
    const models::Slot<models::TextCacheEntry> slot{std::move(entry), 1, 1};
    const auto t_spill = Clock::now();
    sink->spill(slot);
    f.spill_us.push_back(ms_since(t_spill) * 1e3);
  }  // the spill thread finishes the block
  auto opened = tessel::kv_ssd::SsdKvIndex::open(ns);
  if (!opened.ok()) {
    std::fprintf(stderr, "index: %s\n", opened.error().text().c_str());
    std::exit(1);
  }
  tessel::kv_ssd::SsdKvIndex index = std::move(opened).value();
  const std::string hash = tessel::kv_ssd::hash_text(models::chained_block_hashes_seeded(
      prompt, tessel::kv_ssd::block_hash_seed(quant, layout)).back());
  for (int i = 0; i < 60000; ++i) {
    auto row = index.get(hash, layout);
    if (row.ok() && row.value()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  auto hydrator = must(tessel::kv_ssd::SsdHydrator::open(ns, quant, layout, kDevice), "hydrator");
  const auto t_hydrate = Clock::now();
  auto hit = must(hydrator.lookup_seeded(prompt), "hydrate");
  f.hydrate_ms.push_back(ms_since(t_hydrate));
  if (!hit) {
    std::fprintf(stderr, "hydrate: no block found for %s\n", ns.c_str());
    std::exit(1);
  }
  const auto [after_prefill, after_hydrate] = decode_tps(text, prefilled, hit->caches, decode_tokens);
  f.decode_prefill.push_back(after_prefill);
  f.decode_hydrate.push_back(after_hydrate);
  f.decode_ratio.push_back(after_hydrate / after_prefill);
  std::fprintf(stderr, "run %u codec=%s decode tps after prefill %.2f, after hydrate %.2f\n", seed, quant.fmt().c_str(),
               after_prefill, after_hydrate);
  fs::remove_all(index.folder());
}

}  // namespace

void bench_model_lines(const fs::path& work_dir, const fs::path& model_dir, int runs, int prefix_tokens,
                       int decode_tokens) {
  const fs::path dir = model_dir.empty() ? work_dir / "qwen3-0.6b" : model_dir;
  if (!fs::exists(dir / "config.json")) {
    testkit::ModelFolderRecipe recipe;
    recipe.family = testkit::ModelFamily::Qwen3;
    recipe.shape = qwen3_06b_shape();
    recipe.shards = 4;
    recipe.keep_values = false;
    testkit::write_model_folder(dir, recipe);
  }
  const models::arch::Architecture arch = must(models::arch::load_model(dir, true), "load");
  const models::qwen3::Qwen3Text* text = arch.model_if<models::qwen3::Qwen3Text>();
  if (text == nullptr) {
    std::fprintf(stderr, "load: %s is not a Qwen3 folder\n", dir.c_str());
    return;
  }
  const kq::KvQuant none(kq::KvQuant::Kind::None), k8v4(kq::KvQuant::Kind::K8V4);
  CodecFigures f_none, f_k8v4;
  // Interleaved: each run does both cache types, so a busy moment weighs on both alike.
  for (int r = 0; r < runs; ++r) {
    run_once(*text, none, prefix_tokens, decode_tokens, static_cast<uint32_t>(r), f_none);
    run_once(*text, k8v4, prefix_tokens, decode_tokens, static_cast<uint32_t>(r), f_k8v4);
  }
  for (const auto& [codec, f] : {std::pair{"none", &f_none}, std::pair{"k8v4", &f_k8v4}}) {
    const double ms = median(f->hydrate_ms), prefill_ms = median(f->prefill_ms);
    std::printf("kvhydrate codec=%s prefix_tokens=%d ms=%.1f prefill_ms=%.1f speedup=%.1f\n", codec, prefix_tokens, ms,
                prefill_ms, prefill_ms / ms);
  }
  for (const auto& [codec, f] : {std::pair{"none", &f_none}, std::pair{"k8v4", &f_k8v4}}) {
    std::printf("kvdecode after=prefill codec=%s prefix_tokens=%d steps=%d tps=%.2f\n", codec, prefix_tokens,
                decode_tokens, median(f->decode_prefill));
    std::printf("kvdecode after=hydrate codec=%s prefix_tokens=%d steps=%d tps=%.2f ratio=%.2f\n", codec, prefix_tokens,
                decode_tokens, median(f->decode_hydrate), median(f->decode_ratio));
  }
  for (const auto& [codec, f] : {std::pair{"none", &f_none}, std::pair{"k8v4", &f_k8v4}})
    std::printf("kvspill codec=%s prefix_tokens=%d generator_us=%.0f\n", codec, prefix_tokens, median(f->spill_us));
  std::fflush(stdout);
}

}  // namespace kvbench
