// The costs of `tessel kv-calibrate` on a random-weight folder of the Qwen3-0.6B shape (28
// layers, 16 query and 8 KV heads of 128) in bf16, one line per recipe:
//   kv_calibrate recipe=softmax_mass seq=8192 prefill_s=... calibrated_s=... sink_s=... sink_share=... goal<=0.10
//   kv_calibrate recipe=head_budget seq=768 prefill_s=... measure_s=... goal<=2
//   kv_calibrate recipe=turbo3 weights=bf16 pass_s=... kv_gbps=... goal>=1
// prefill_s is the plain prefill, calibrated_s the one with the sink attached, sink_s the time
// spent in the sink's records during it and sink_share = sink_s / prefill_s; measure_s is the head-budget rule over one 768-token prompt's keys, every layer, after
// its prefill; kv_gbps is the bytes of the K and V projection weights the weight-norm pass reads
// per second. Medians of interleaved runs.
//
//   kv_calibrate_bench [--runs N] [--keep] [--case softmax_mass|head_budget|turbo3] [work folder]
//
// --keep leaves the model folder in place and reuses it (writing it takes a while).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "../common/qwen3_shape.h"
#include "common/log.h"
#include "tessel/cli/commands/kv_calibrate.h"
#include "tessel/loader/calibration.h"
#include "tessel/models/arch/loader.h"
#include "testkit/model_folder.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tessel::kv_quant::KvCache;
using tessel::models::qwen3::Qwen3Text;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<uint32_t> random_ids(size_t n, uint32_t vocab, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> ids(n);
  for (uint32_t& id : ids) id = rng() % vocab;
  return ids;
}

std::vector<KvCache> fresh_caches(size_t layers, size_t n) {
  std::vector<KvCache> caches;
  for (size_t l = 0; l < layers; ++l)
    caches.push_back(*KvCache::with_quant_max_seq(tessel::kv_quant::KvQuant::Kind::None, static_cast<uint32_t>(n)));
  return caches;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "kv_calibrate_bench: %s failed\n", what);
    std::exit(1);
  }
}

// The sink with a clock around it: the time its records take inside the calibrated prefill.
class TimedSink : public tessel::models::qwen3::CalibrationSink {
 public:
  explicit TimedSink(tessel::commands::SoftmaxMassSink& sink) : sink_(sink) {}
  tessel::Result<void> record(size_t layer, const tessel::mlx::Array& q, const tessel::mlx::Array& k) override {
    const auto start = Clock::now();
    auto done = sink_.record(layer, q, k);
    seconds += since(start);
    return done;
  }
  double seconds = 0.0;

 private:
  tessel::commands::SoftmaxMassSink& sink_;
};

void softmax_mass(const Qwen3Text& model, int runs) {
  constexpr size_t kSeq = 8192;
  const auto ids = random_ids(kSeq, 151936, 7);
  std::vector<double> plain, calibrated, in_sink;
  for (int r = 0; r < runs; ++r) {
    {
      auto caches = fresh_caches(model.layers.size(), kSeq);
      const auto start = Clock::now();
      auto logits = model.forward_seq_with_cache(ids, &caches, tessel::mlx::Device::Gpu);
      check(logits.ok() && logits->eval().ok(), "plain prefill");
      plain.push_back(since(start));
    }
    {
      tessel::commands::SoftmaxMassSink sink(model.layers.size(), 16, 8, 128, 0.95f, 16);
      TimedSink timed(sink);
      auto caches = fresh_caches(model.layers.size(), kSeq);
      const auto start = Clock::now();
      auto logits = model.forward_seq_with_cache_calibrated(ids, caches, timed, tessel::mlx::Device::Gpu);
      check(logits.ok() && logits->eval().ok(), "calibrated prefill");
      calibrated.push_back(since(start));
      in_sink.push_back(timed.seconds);
    }
  }
  const double p = median(plain), c = median(calibrated), k = median(in_sink);
  std::printf(
      "kv_calibrate recipe=softmax_mass seq=%zu prefill_s=%.2f calibrated_s=%.2f sink_s=%.2f sink_share=%.3f "
      "goal<=0.10\n",
      kSeq, p, c, k, k / p);
  std::fflush(stdout);
}

void head_budget(const Qwen3Text& model, int runs) {
  constexpr size_t kSeq = 768;
  const auto ids = random_ids(kSeq, 151936, 11);
  std::vector<double> prefill, measure;
  for (int r = 0; r < runs; ++r) {
    auto caches = fresh_caches(model.layers.size(), kSeq);
    auto start = Clock::now();
    auto logits = model.forward_seq_with_cache(ids, &caches, tessel::mlx::Device::Gpu);
    check(logits.ok() && logits->eval().ok(), "prefill");
    prefill.push_back(since(start));
    start = Clock::now();
    for (size_t l = 0; l < caches.size(); ++l)
      check(tessel::commands::cache_key_budgets(caches[l], l, 8, 128, 0.95f).ok(), "budgets");
    measure.push_back(since(start));
  }
  std::printf("kv_calibrate recipe=head_budget seq=%zu prefill_s=%.2f measure_s=%.3f goal<=2\n", kSeq, median(prefill),
              median(measure));
  std::fflush(stdout);
}

void weight_norm(const fs::path& dir, int runs) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    check(tessel::loader::calibrate_model(dir, "turbo3", "turboquant35").ok(), "weight-norm pass");
    times.push_back(since(start));
  }
  const double bytes = 28.0 * 2 * (8 * 128) * 1024 * 2;  // k_proj and v_proj of every layer, bf16
  const double t = median(times);
  std::printf("kv_calibrate recipe=turbo3 weights=bf16 pass_s=%.3f kv_gbps=%.2f goal>=1\n", t, bytes / t / 1e9);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  bool keep = false;
  std::string only;
  fs::path work = fs::temp_directory_path() / "kv_calibrate_bench";
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--keep")) {
      keep = true;
    } else if (!std::strcmp(argv[i], "--case") && i + 1 < argc) {
      only = argv[++i];
    } else {
      work = argv[i];
    }
  }
  common::set_min_log_level(common::LogLevel::Warn);
  const fs::path dir = work / "qwen3-0.6b-bf16";
  if (!keep || !fs::exists(dir / "config.json")) {
    testkit::ModelFolderRecipe recipe;
    recipe.shape = qwen3_06b_shape();
    recipe.keep_values = false;
    testkit::write_model_folder(dir, recipe);
  }
  if (only.empty() || only == "turbo3") weight_norm(dir, runs);
  if (only.empty() || only == "softmax_mass" || only == "head_budget") {
    auto loaded = tessel::models::arch::load_model(dir, true);
    check(loaded.ok(), "model load");
    const Qwen3Text& model = *loaded->model_if<Qwen3Text>();
    if (only.empty() || only == "head_budget") head_budget(model, runs);
    if (only.empty() || only == "softmax_mass") softmax_mass(model, runs);
  }
  if (!keep) fs::remove_all(dir);
  return 0;
}
