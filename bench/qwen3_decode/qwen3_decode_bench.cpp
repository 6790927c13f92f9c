// Prefill and decode speed of random-weight models of real shapes: Qwen3-0.6B in bf16, in
// affine 4-bit (groups of 64 and of 32) and in affine 8-bit (groups of 64), Gemma-3-1B (26 layers, hidden 1152, 4 query and 1 KV heads of 256,
// MLP 6912, vocabulary 262,144, window 512 on five of every six layers), a Gemma 4 of half the
// default model's depth and width (shape in its line) in affine 4-bit, a small Qwen3.5
// mixture-of-experts hybrid and a small Qwen3-VL-MoE text decoder (shapes in their lines) in
// affine 4-bit: a 512-token prompt, 128
// generated tokens, all cores. Decode speed counts from the second generated step, so one-time
// work of the first step stays out of it. active_gbps is the weight bytes one decode step reads
// (every tensor once, the tied embedding once as the head, an expert bank only for the experts a
// token takes) times the decode steps per second. The Qwen3.5 case also prints its prompt-cache
// and capture figures:
//   qwen35 prompt=2048 ttft_miss_ms=... ttft_exact_ms=... prefill_tps=... capture_overhead=...
// (the time to the first token of a 2048-token prompt cold and then as an exact prompt-cache
// hit, and a 5-token verify forward capturing three layers over a plain 5-token last-k forward,
// both after the same 512-token context, medians of interleaved runs).
//
//   qwen3_decode_bench [--profile] [--digest | --digest-steps] [--runs N] [--keep | --write] [--case NAME]
//                      [--kv-quant TYPE] [--published DIR] [work folder]
//
// --published DIR adds the cases published/bf16, published/affine4_g64, published/affine4_g32 and
// published/affine8_g64: the published model whose bf16 folder ./x fetch-model wrote at DIR (and
// its DIR-affine4, DIR-affine4-g32 and DIR-affine8 beside it), read as they are; the line names
// the folder as its model.
//
// NAME is a model (qwen3-0.6b, gemma3-1b, gemma4-half, qwen35-moe, qwen3-vl-moe), a quantization (bf16,
// affine4_g64, affine4_g32, affine8_g64) or both as model/quant. One line per case:
//   decode model=qwen3-0.6b quant=bf16 prompt=512 gen=128 prefill_tps=... decode_tps=... active_gbps=... first_step_ms=...
// first_step_ms is the first decode step after the prompt, which decode_tps leaves out. Every
// token is reported one forward late (the decode loop issues the next step's forward before it
// reports), so the first report's interval holds the second step's forward as well: one median
// step is taken off it.
// --profile adds, per phase, the runtime's time per operation kind per token, the parallel jobs
// per token and the time the worker pool loses per token (waking, waiting, uneven shares), for
// the prefill, the first decode step and the decode steps after it. --digest adds a line with a hash of the tokens and top
// log-probabilities of a short greedy run (a speed change must leave it as it was);
// --digest-steps also prints every step's token and top log-probabilities, to compare two builds
// value by value when a change moves the digest on purpose.
// --runs N generates N times with the same loaded model (one line each; the prompt's first token
// differs from run to run), so back-to-back runs of two builds can alternate within a short slot; --keep writes the model folder only when it is
// not there yet and leaves it in place (writing it takes most of a single run's time); --write
// only does that, and runs nothing. --runs 0 with --digest runs the digest alone. --kv-quant TYPE
// runs every case with that KV cache type (a cache-type text such as k8v4 or mixed_k8g64_v4g64)
// instead of k8v8, and the lines name it. The thread count is the runtime's (TESSEL_CPU_THREADS).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <fstream>

#include <nlohmann/json.hpp>

#include "../common/gemma4_half_recipe.h"
#include "../common/qwen35_moe_recipe.h"
#include "../common/qwen3_vl_moe_recipe.h"
#include "../common/qwen3_shape.h"
#include "common/log.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/mlx/memory.h"
#include "tessel/mlx/ops.h"
#include "tessel/mlx/profile.h"
#include "tessel/models/arch/loader.h"
#include "tessel/models/text_generation/generate.h"
#include "testkit/model_folder.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPrompt = 512;
constexpr size_t kGenerate = 128;
constexpr size_t kDigestTokens = 24;

struct Case {
  const char* model;
  const char* label;  // quantization
  std::optional<testkit::AffineSettings> quant;
  const char* shape = nullptr;  // printed in the line when the model name does not say it
  const char* published_suffix = "";  // the published model's form: the bf16 folder's name plus this

  bool selected_by(const std::string& name) const {
    return name == model || name == label || name == std::string(model) + "/" + label;
  }
};

testkit::ModelFolderRecipe recipe_of(const Case& c) {
  testkit::ModelFolderRecipe recipe;
  if (std::string(c.model) == "qwen35-moe") {
    set_qwen35_moe(recipe);
  } else if (std::string(c.model) == "qwen3-vl-moe") {
    set_qwen3_vl_moe(recipe);
  } else if (std::string(c.model) == "gemma4-half") {
    set_gemma4_half(recipe);
  } else if (std::string(c.model) == "gemma3-1b") {
    recipe.family = testkit::ModelFamily::Gemma3;
    recipe.shape = {.hidden_size = 1152,
                    .num_layers = 26,
                    .intermediate_size = 6912,
                    .num_heads = 4,
                    .num_kv_heads = 1,
                    .head_dim = 256,
                    .vocab_size = 262144,
                    .max_position_embeddings = 32768,
                    .sliding_window = 512,
                    .sliding_window_pattern = 6};
  } else {
    recipe.family = testkit::ModelFamily::Qwen3;
    recipe.shape = qwen3_06b_shape();
  }
  recipe.dtype = testkit::WeightDtype::BF16;
  recipe.quant = c.quant;
  recipe.shards = 4;
  recipe.keep_values = false;
  return recipe;
}

void print_profile(const char* label, const char* phase, const tessel::mlx::profile::Figures& f, double seconds,
                   double tokens) {
  auto ops = f.ops;
  std::sort(ops.begin(), ops.end(), [](const auto& a, const auto& b) { return a.nanoseconds > b.nanoseconds; });
  double inside = 0.0;
  for (const auto& op : ops) {
    inside += static_cast<double>(op.nanoseconds) / 1e9;
    std::printf("profile case=%s phase=%s op=%s calls_per_token=%.1f ms_per_token=%.3f\n", label, phase,
                op.name.c_str(), static_cast<double>(op.calls) / tokens,
                static_cast<double>(op.nanoseconds) / 1e6 / tokens);
  }
  std::printf("profile case=%s phase=%s op=outside_runtime ms_per_token=%.3f\n", label, phase,
              std::max(0.0, seconds - inside) * 1e3 / tokens);
  const double threads = std::max(1, tessel::mlx::memory::worker_threads());
  std::printf(
      "profile case=%s phase=%s ms_per_token=%.3f parallel_jobs_per_token=%.1f job_ms_per_token=%.3f "
      "pool_overhead_ms_per_token=%.3f\n",
      label, phase, seconds * 1e3 / tokens, static_cast<double>(f.parallel_jobs) / tokens,
      static_cast<double>(f.job_wall_nanoseconds) / 1e6 / tokens,
      static_cast<double>(f.pool_idle_nanoseconds) / threads / 1e6 / tokens);
}

// The weight bytes one decode step reads, from the folder's safetensors headers: every tensor
// once, an expert bank's share for top_k of its experts, the embedding once as a tied head (a
// lookup reads a few rows only, so an untied model's table does not count).
double active_weight_bytes(const std::filesystem::path& dir, const testkit::ModelFolderRecipe& recipe) {
  double expert_share = 1.0;
  if (recipe.family == testkit::ModelFamily::Qwen3_5Moe && recipe.qwen3_5.num_experts > 0)
    expert_share = double(recipe.qwen3_5.top_k) / recipe.qwen3_5.num_experts;
  if (recipe.family == testkit::ModelFamily::Qwen3VlMoe && recipe.qwen3_vl_moe.num_experts > 0)
    expert_share = double(recipe.qwen3_vl_moe.top_k) / recipe.qwen3_vl_moe.num_experts;
  double total = 0.0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".safetensors") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    uint64_t length = 0;
    in.read(reinterpret_cast<char*>(&length), 8);
    std::string header(length, '\0');
    in.read(header.data(), static_cast<std::streamsize>(length));
    const nlohmann::json tensors = nlohmann::json::parse(header);
    for (const auto& [name, t] : tensors.items()) {
      if (name == "__metadata__") continue;
      const double bytes = double(t["data_offsets"][1].get<uint64_t>() - t["data_offsets"][0].get<uint64_t>());
      if (name.find(".switch_mlp.") != std::string::npos) {
        total += bytes * expert_share;
      } else if (name.find("embed_tokens.") == std::string::npos || recipe.tie_word_embeddings) {
        total += bytes;
      }
    }
  }
  return total;
}

// Median of the values (which it sorts).
double median(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The Qwen3.5 line: time to the first token of a long prompt cold and as an exact hit, and the
// cost of a verify-capture forward next to a plain last-k forward from the same caches.
int run_hybrid_figures(const tessel::models::arch::Architecture& model, uint32_t vocab) {
  using namespace tessel;
  constexpr size_t kLongPrompt = 2048, kContext = 512, kVerify = 5, kRounds = 7;
  const auto device = mlx::Device::Gpu;
  std::vector<uint32_t> prompt(kLongPrompt);
  for (size_t i = 0; i < kLongPrompt; ++i) prompt[i] = static_cast<uint32_t>((i * 4099 + 17) % (vocab - 1000));
  auto ttft = [&]() -> Result<double> {
    std::optional<Clock::time_point> first;
    models::StepCallback stamp = [&](const models::ProbeStep&) {
      if (!first) first = Clock::now();
      return std::optional<uint32_t>();
    };
    models::GenerateArgs args;
    args.prompt = prompt;
    args.max_tokens = 1;
    args.device = device;
    args.on_step = &stamp;
    const auto start = Clock::now();
    TRY(model.generate_greedy(args, std::nullopt));
    return std::chrono::duration<double, std::milli>(*first - start).count();
  };
  auto miss = ttft();
  auto exact = ttft();
  if (!miss.ok() || !exact.ok()) {
    std::fprintf(stderr, "qwen35 generation failed: %s\n", (miss.ok() ? exact : miss).error().display().c_str());
    return 1;
  }

  // The context both forwards continue from; each round runs each forward on its own copy.
  const size_t layers = model.num_hidden_layers();
  models::LayerCaches context{
      models::create_layer_caches(layers, kv_quant::KvQuant(kv_quant::KvQuant::Kind::K8V8), 4096, 0).value(),
      std::vector<kv_quant::LinearAttnCache>(layers)};
  const std::vector<uint32_t> head(prompt.begin(), prompt.begin() + kContext);
  if (!model.forward_arr_with_cache(head, context.kv, &context.linear, device).ok()) return 1;
  for (auto& c : context.kv) (void)c.exit_prefill(device);
  auto copy = [&]() {
    models::LayerCaches out;
    for (const auto& c : context.kv) out.kv.push_back(c.try_deep_clone().value());
    for (const auto& c : context.linear) out.linear.push_back(c.try_deep_clone().value());
    return out;
  };
  const std::vector<uint32_t> draft(prompt.begin() + kContext, prompt.begin() + kContext + kVerify);
  const std::vector<uint32_t> capture_layers = {1, static_cast<uint32_t>(layers / 2), static_cast<uint32_t>(layers - 2)};
  std::vector<double> plain_ms, capture_ms;
  for (size_t round = 0; round < kRounds; ++round) {
    models::LayerCaches a = copy(), b = copy();
    auto start = Clock::now();
    auto plain = model.forward_seq_last_k_with_cache(draft, kVerify, a.kv, &a.linear, device);
    if (!plain.ok() || !plain->eval().ok()) return 1;
    plain_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    auto captured = model.forward_verify_capture(draft, kVerify, capture_layers, b.kv, &b.linear, device);
    if (!captured.ok() || !tessel::mlx::eval({&captured->logits, &captured->captured}).ok()) return 1;
    capture_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::printf("qwen35 prompt=%zu ttft_miss_ms=%.1f ttft_exact_ms=%.2f prefill_tps=%.1f capture_overhead=%.3f\n",
              kLongPrompt, *miss, *exact, static_cast<double>(kLongPrompt) / (*miss / 1e3),
              median(capture_ms) / median(plain_ms));
  return 0;
}

struct Options {
  bool profile = false, digest = false, digest_steps = false, keep = false, write_only = false;
  int runs = 1;
  // The bf16 folder of a published model (./x fetch-model); its other forms are beside it.
  std::optional<std::filesystem::path> published;
  std::optional<tessel::kv_quant::KvQuant> kv_quant;  // absent: the generator's default
};

constexpr const char* kPublished = "published";

int run_case(const Case& c, const std::filesystem::path& work, const Options& o) {
  const bool profile = o.profile, digest = o.digest, digest_steps = o.digest_steps;
  testkit::ModelFolderRecipe recipe = recipe_of(c);
  const bool published = std::string(c.model) == kPublished;
  if (published && !o.published) return 0;  // only with --published
  const auto dir = published ? std::filesystem::path(o.published->string() + c.published_suffix)
                             : work / (std::string(c.model) + "-" + c.label);
  const std::string model_name = published ? dir.filename().string() : c.model;
  if (published) {
    // Published weights are read as they are: the shape that matters here comes from their config.
    const nlohmann::json config = nlohmann::json::parse(std::ifstream(dir / "config.json"));
    recipe.shape.vocab_size = config.at("vocab_size").get<uint32_t>();
    recipe.tie_word_embeddings = config.value("tie_word_embeddings", true);
  }
  const auto written = dir / "written";  // the folder is complete
  if (!published && (!o.keep || !std::filesystem::exists(written))) {
    std::filesystem::remove_all(dir);
    testkit::write_model_folder(dir, recipe);
    std::fclose(std::fopen(written.c_str(), "w"));
  }
  if (o.write_only) return 0;

  auto model = tessel::models::arch::load_model(dir, true);
  if (!model.ok()) {
    std::fprintf(stderr, "load failed: %s\n", model.error().display().c_str());
    return 1;
  }
  const double active_bytes = active_weight_bytes(dir, recipe);
  const bool hybrid = recipe.family == testkit::ModelFamily::Qwen3_5Moe;
  std::vector<uint32_t> prompt(kPrompt);
  for (size_t i = 0; i < kPrompt; ++i) {
    prompt[i] = static_cast<uint32_t>((i * 7919 + 13) % (recipe.shape.vocab_size - 1000));
  }

  const uint32_t first_token = prompt[0];
  namespace prof = tessel::mlx::profile;
  std::vector<Clock::time_point> stamps;
  prof::Figures prefill_figures, first_step_figures;
  tessel::models::StepCallback on_step = [&](const tessel::models::ProbeStep&) {
    stamps.push_back(Clock::now());
    if (profile && stamps.size() == 1) prefill_figures = prof::read();
    if (profile && stamps.size() == 2) first_step_figures = prof::read();
    if (profile && stamps.size() <= 2) prof::reset();
    return std::optional<uint32_t>();
  };
  tessel::models::GenerateArgs args;
  args.prompt = prompt;
  args.max_tokens = kGenerate;
  args.device = tessel::mlx::Device::Gpu;
  args.on_step = &on_step;
  const std::string kv_text = o.kv_quant ? " kv=" + o.kv_quant->fmt() : std::string();
  std::vector<uint32_t> out;
  args.out_ids = &out;
  for (int run = 0; run < o.runs; ++run) {
    stamps.clear();
    out.clear();
    // Each later run starts its prompt with another token, so the prompt cache never answers it.
    prompt[0] = run == 0 ? first_token : static_cast<uint32_t>(recipe.shape.vocab_size - 1 - run);
    if (profile) {
      prof::reset();
      prof::set_enabled(true);
    }
    const auto start = Clock::now();
    std::optional<tessel::Error> failed;
    if (auto steps = model->generate_greedy(args, o.kv_quant); !steps.ok()) failed.emplace(std::move(steps).error());
    const auto end = Clock::now();
    prof::set_enabled(false);
    if (failed || stamps.size() < 3) {
      std::fprintf(stderr, "generation failed: %s\n", failed ? failed->display().c_str() : "too few steps");
      return 1;
    }
    const double prefill_s = std::chrono::duration<double>(stamps.front() - start).count();
    const double decode_s = std::chrono::duration<double>(stamps.back() - stamps[1]).count();
    const double decode_tokens = static_cast<double>(stamps.size() - 2);
    std::vector<double> step_ms;
    for (size_t i = 2; i < stamps.size(); ++i)
      step_ms.push_back(std::chrono::duration<double, std::milli>(stamps[i] - stamps[i - 1]).count());
    std::nth_element(step_ms.begin(), step_ms.begin() + step_ms.size() / 2, step_ms.end());
    const double first_step_ms =
        std::chrono::duration<double, std::milli>(stamps[1] - stamps[0]).count() - step_ms[step_ms.size() / 2];
    std::printf(
        "decode model=%s quant=%s%s%s%s prompt=%zu gen=%zu prefill_tps=%.1f decode_tps=%.1f active_gbps=%.1f "
        "first_step_ms=%.2f\n",
        model_name.c_str(), c.label, kv_text.c_str(), c.shape ? " shape=" : "", c.shape ? c.shape : "", kPrompt,
        stamps.size(),
        static_cast<double>(kPrompt) / prefill_s, decode_tokens / decode_s, active_bytes * decode_tokens / decode_s / 1e9,
        first_step_ms);
    if (profile) {
      const std::string name = std::string(c.model) + "/" + c.label;
      print_profile(name.c_str(), "prefill", prefill_figures, prefill_s, static_cast<double>(kPrompt));
      // The decode figures run to the end of generation, a moment past the last step's stamp.
      print_profile(name.c_str(), "decode", prof::read(), std::chrono::duration<double>(end - stamps[1]).count(),
                    decode_tokens);
      // The first step is left out of decode_tps; its one-time work shows here.
      print_profile(name.c_str(), "first_step", first_step_figures,
                    std::chrono::duration<double>(stamps[1] - stamps[0]).count(), 1.0);
    }
  }
  prompt[0] = first_token;
  if (hybrid && run_hybrid_figures(*model, recipe.shape.vocab_size) != 0) return 1;
  if (digest) {
    // A short greedy run that reads back the top log-probabilities of every step: any change
    // to a result moves the digest.
    uint64_t hash = 1469598103934665603ull;
    auto mix = [&](uint32_t v) { hash = (hash ^ v) * 1099511628211ull; };
    size_t step_index = 0;
    tessel::models::StepCallback record = [&](const tessel::models::ProbeStep& step) {
      mix(step.token_id);
      if (digest_steps) {
        std::printf("digest_step model=%s quant=%s%s step=%zu token=%u top=", c.model, c.label, kv_text.c_str(),
                    step_index, unsigned(step.token_id));
        if (step.logprobs)
          for (const auto& [id, logprob] : step.logprobs->top) std::printf("%u:%.9g,", unsigned(id), double(logprob));
        std::printf("\n");
      }
      ++step_index;
      if (step.logprobs)
        for (const auto& [id, logprob] : step.logprobs->top) {
          uint32_t bits = 0;
          std::memcpy(&bits, &logprob, sizeof bits);
          mix(id);
          mix(bits);
        }
      return std::optional<uint32_t>();
    };
    tessel::models::GenerateArgs check = args;
    check.max_tokens = kDigestTokens;
    check.on_step = &record;
    tessel::models::SamplingParams sampling;
    sampling.top_logprobs = 8;
    check.sampling = &sampling;
    std::vector<uint32_t> ids;
    check.out_ids = &ids;
    auto checked = model->generate_greedy(check, o.kv_quant);
    if (!checked.ok()) {
      std::fprintf(stderr, "digest run failed: %s\n", checked.error().display().c_str());
      return 1;
    }
    std::printf("digest model=%s quant=%s%s tokens=%zu fnv=%016llx\n", c.model, c.label, kv_text.c_str(), ids.size(),
                static_cast<unsigned long long>(hash));
  }
  std::fflush(stdout);
  if (!o.keep && !published) std::filesystem::remove_all(dir);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: qwen3_decode_bench [--profile] [--digest | --digest-steps] [--runs N] [--keep | --write] [--case qwen3-0.6b|gemma3-1b|gemma4-half|qwen35-moe|qwen3-vl-moe|published|bf16|affine4_g64|affine4_g32|affine8_g64|MODEL/QUANT] "
               "[--kv-quant TYPE] [--published DIR] [work folder]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  common::set_min_log_level(common::LogLevel::Error);
  const Case cases[] = {{"qwen3-0.6b", "bf16", std::nullopt},
                        {"qwen3-0.6b", "affine4_g64", testkit::AffineSettings{4, 64}},
                        {"qwen3-0.6b", "affine4_g32", testkit::AffineSettings{4, 32}},
                        {"qwen3-0.6b", "affine8_g64", testkit::AffineSettings{8, 64}},
                        {"gemma3-1b", "bf16", std::nullopt},
                        {"gemma3-1b", "affine4_g64", testkit::AffineSettings{4, 64}},
                        {"gemma4-half", "affine4_g64", testkit::AffineSettings{4, 64},
                         "layers21(9-shared)/hidden1280/heads8q2kv/head256-512/mlp5120/vocab262144/window512"},
                        {"qwen35-moe", "affine4_g64", testkit::AffineSettings{4, 64},
                         "layers24(every4th-attn)/hidden1024/heads8q2kv/head128/gdn8k16v128/experts64top4/moe256/"
                         "shared256/vocab151936"},
                        {"qwen3-vl-moe", "affine4_g64", testkit::AffineSettings{4, 64},
                         "layers24/hidden1024/heads16q2kv/head128/mrope24-20-20/experts64top4/moe384/vocab151936"},
                        {kPublished, "bf16", std::nullopt},
                        {kPublished, "affine4_g64", testkit::AffineSettings{4, 64}, nullptr, "-affine4"},
                        {kPublished, "affine4_g32", testkit::AffineSettings{4, 32}, nullptr, "-affine4-g32"},
                        {kPublished, "affine8_g64", testkit::AffineSettings{8, 64}, nullptr, "-affine8"}};
  Options o;
  std::optional<std::string> only;
  std::optional<std::filesystem::path> work;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--profile") == 0) {
      o.profile = true;
    } else if (std::strcmp(argv[i], "--digest") == 0) {
      o.digest = true;
    } else if (std::strcmp(argv[i], "--digest-steps") == 0) {
      o.digest = o.digest_steps = true;
    } else if (std::strcmp(argv[i], "--keep") == 0) {
      o.keep = true;
    } else if (std::strcmp(argv[i], "--write") == 0) {
      o.keep = o.write_only = true;
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      o.runs = std::max(0, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--kv-quant") == 0 && i + 1 < argc) {
      auto parsed = tessel::kv_quant::kv_quant_from_str(argv[++i]);
      if (!parsed.ok()) {
        std::fprintf(stderr, "--kv-quant: %s\n", parsed.error().message().c_str());
        return 2;
      }
      o.kv_quant = parsed.value();
    } else if (std::strcmp(argv[i], "--case") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--published") == 0 && i + 1 < argc) {
      o.published = argv[++i];
    } else if (argv[i][0] == '-' || work) {
      return usage();
    } else {
      work = argv[i];
    }
  }
  if (o.runs == 0 && !o.digest) return usage();
  if (only && std::none_of(std::begin(cases), std::end(cases), [&](const Case& c) { return c.selected_by(*only); }))
    return usage();
  const std::filesystem::path folder = work ? *work : std::filesystem::temp_directory_path() / "qwen3_decode_bench";
  int rc = 0;
  for (const auto& c : cases)
    if (!only || c.selected_by(*only)) rc |= run_case(c, folder, o);
  return rc;
}
