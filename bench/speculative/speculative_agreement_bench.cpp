// Speculative greedy decoding against plain greedy decoding of the same verifier: how many of
// each prompt's tokens agree, and where the two first part, with the plain run's margin there
// (its first choice's log-probability less its second's: a near tie when small).
//
//   speculative_agreement_bench [--prompts N] [--tokens N] [--k N] [--kv-quant TYPE] [--target DIR --draft DIR]
//                        [work folder]
//
// With --target and --draft the pair is loaded from those folders; a pair the loop cannot verify
// is named with the reason and the random pair runs instead. The random pair (written under the
// work folder): a Gemma 4 of the testkit's shape (sliding layers of window 8, so every run rolls a
// sliding window back) whose feed-forward branches are scaled up by 12, so its next token depends
// on the context, and as its draft the same weights scaled by 4, which agrees with it on some
// tokens and not on others. Prompts of 24 ids drawn from a fixed seed per prompt. One line per
// prompt, then the total:
//   agreement prompt=P agreed=n/N first_diff=none|I [plain=ID speculative=ID margin=M speculative_was_second=yes|no
//     block_logit_gap=G]
// block_logit_gap: where the runs part, the largest difference of the verifier's logits along the
// plain tokens between one-row steps and blocks of k + 1 rows (the verify pass's shape).
//   agreement total=n/N prompts_equal=p/P diffs_near_tie=d (margin < 0.01) pair=NAME kv_quant=TYPE

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tessel/kv-quant/bytes.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/arch/loader.h"
#include "tessel/models/gemma4/loader.h"
#include "tessel/models/speculative/dispatcher.h"
#include "tessel/models/speculative/rollback.h"
#include "tessel/models/speculative/round_state.h"
#include "testkit/model_folder.h"

namespace {

using namespace tessel;
namespace speculative = models::speculative;

constexpr float kNearTie = 0.01f;
constexpr size_t kPromptLen = 24;

struct Settings {
  size_t prompts = 20, tokens = 300, k = 4;
  std::string kv_quant = "none";
  std::filesystem::path target, draft;
  std::filesystem::path work = std::filesystem::temp_directory_path() / "tessel-speculative-agreement";
};

mlx::Array scaled(const mlx::Array& a, float factor) {
  const auto scale = mlx::Array::from_bytes(std::span(reinterpret_cast<const uint8_t*>(&factor), sizeof(float)), {1},
                                            mlx::Dtype::F32)
                         .value();
  return mlx::ops::arith::multiply(a, scale, mlx::Device::Cpu).value().astype(a.dtype(), mlx::Device::Cpu).value();
}

// The random Gemma 4 with its feed-forward branches scaled by `factor`.
std::shared_ptr<const models::arch::Architecture> lively_gemma4(const std::filesystem::path& dir, float factor) {
  auto text = models::gemma4::load_from_path(dir).value();
  for (auto& layer : text.layers) {
    auto& w = layer.post_feedforward_layernorm.weight;
    w = scaled(*w, factor);
  }
  return std::make_shared<const models::arch::Architecture>(std::move(text));
}

std::vector<uint32_t> prompt_of(size_t index, uint32_t vocab) {
  std::mt19937 random(static_cast<uint32_t>(1000 + index));
  std::uniform_int_distribution<uint32_t> id(1, vocab - 1);
  std::vector<uint32_t> out(kPromptLen);
  for (auto& v : out) v = id(random);
  return out;
}

// The verifier's logits along the plain run's tokens, fed one row at a time and in blocks of
// k + 1 rows as the verify pass feeds them: the largest difference of any logit at any position.
double block_against_rows(const models::arch::Architecture& model, const kv_quant::KvQuant& quant,
                          const std::vector<uint32_t>& prompt, const std::vector<uint32_t>& tokens, size_t block) {
  const auto device = mlx::Device::Gpu;
  const uint32_t max_seq = static_cast<uint32_t>(prompt.size() + tokens.size() + block + 8);
  auto logits_along = [&](size_t rows) {
    auto caches = speculative::make_verifier_caches(model, quant, max_seq).value();
    speculative::prefill_chunked(model, prompt, caches.kv, caches.lin_ptr(), device).value();
    std::vector<float> out;
    for (size_t at = 0; at + rows <= tokens.size(); at += rows) {
      const std::span<const uint32_t> ids(tokens.data() + at, rows);
      const auto logits = model.forward_seq_last_k_with_cache(ids, rows, caches.kv, caches.lin_ptr(), device).value();
      const auto host = kv_quant::array_to_f32_vec(logits, mlx::Device::Cpu).value();
      out.insert(out.end(), host.begin(), host.end());
    }
    return out;
  };
  const auto one = logits_along(1), several = logits_along(block);
  double worst = 0.0;
  const size_t n = std::min(one.size(), several.size());
  for (size_t i = 0; i < n; ++i) {
    const double d = std::fabs(double(one[i]) - double(several[i]));
    if (!(d <= worst)) worst = d;  // a NaN on either side shows as NaN
  }
  return worst;
}

// One prompt's runs; false when the speculative loop refused (its reason printed).
struct PromptResult {
  size_t agreed = 0, total = 0;
  bool equal = true, near_tie = false;
};

std::optional<PromptResult> run_prompt(const speculative::SpeculativeDispatcher& pair, const kv_quant::KvQuant& quant,
                                       const Settings& s, size_t index) {
  const std::vector<uint32_t> prompt = prompt_of(index, static_cast<uint32_t>(pair.verifier().vocab_size()));
  models::GenerateArgs args;
  args.prompt = prompt;
  args.max_tokens = s.tokens;
  args.kv_quant = quant;
  models::SamplingParams sampling;
  sampling.top_logprobs = 2;
  args.sampling = &sampling;
  auto plain = pair.verifier().generate_greedy(args, quant);
  if (!plain) {
    std::printf("agreement prompt=%zu plain_failed=\"%s\"\n", index, plain.error().display().c_str());
    return std::nullopt;
  }
  speculative::SpecRequest request;
  request.prompt = prompt;
  request.max_tokens = s.tokens;
  request.k = s.k;
  request.kv_quant = quant;
  auto drafted = pair.spec_generate_greedy(request);
  if (!drafted) {
    std::printf("agreement prompt=%zu speculative_refused=\"%s\"\n", index, drafted.error().display().c_str());
    return std::nullopt;
  }
  PromptResult r;
  r.total = plain->size();
  size_t i = 0;
  while (i < plain->size() && i < drafted->size() && (*plain)[i].token_id == (*drafted)[i].token_id) ++i;
  r.agreed = i;
  r.equal = i == plain->size() && drafted->size() == plain->size();
  if (r.equal) {
    std::printf("agreement prompt=%zu agreed=%zu/%zu first_diff=none\n", index, r.agreed, r.total);
    return r;
  }
  float margin = -1.0f;
  bool second = false;
  const uint32_t drafted_id = i < drafted->size() ? (*drafted)[i].token_id : 0;
  if (i < plain->size() && (*plain)[i].logprobs && (*plain)[i].logprobs->top.size() >= 2) {
    const auto& top = (*plain)[i].logprobs->top;
    margin = top[0].second - top[1].second;
    second = top[1].first == drafted_id;
  }
  r.near_tie = margin >= 0.0f && margin < kNearTie && second;
  std::vector<uint32_t> ids;
  for (const auto& step : *plain) ids.push_back(step.token_id);
  const double gap = block_against_rows(pair.verifier(), quant, prompt, ids, s.k + 1);
  std::printf("agreement prompt=%zu agreed=%zu/%zu first_diff=%zu plain=%u speculative=%u margin=%.5f speculative_was_second=%s "
              "block_logit_gap=%.3g\n",
              index, r.agreed, r.total, i, i < plain->size() ? (*plain)[i].token_id : 0u, drafted_id, margin,
              second ? "yes" : "no", gap);
  return r;
}

bool run_all(const speculative::SpeculativeDispatcher& pair, const Settings& s, const std::string& name) {
  auto quant = kv_quant::kv_quant_from_str(s.kv_quant);
  if (!quant) {
    std::fprintf(stderr, "speculative_agreement_bench: %s\n", quant.error().message().c_str());
    std::exit(2);
  }
  size_t agreed = 0, total = 0, equal = 0, near = 0;
  for (size_t p = 0; p < s.prompts; ++p) {
    auto r = run_prompt(pair, *quant, s, p);
    if (!r) return false;
    agreed += r->agreed, total += r->total, equal += r->equal ? 1 : 0, near += r->near_tie ? 1 : 0;
    std::fflush(stdout);
  }
  std::printf("agreement total=%zu/%zu prompts_equal=%zu/%zu diffs_near_tie=%zu (margin < %.2f) pair=%s kv_quant=%s\n",
              agreed, total, equal, s.prompts, near, kNearTie, name.c_str(), s.kv_quant.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--prompts" && has_value) s.prompts = std::strtoul(argv[++i], nullptr, 10);
    else if (arg == "--tokens" && has_value) s.tokens = std::strtoul(argv[++i], nullptr, 10);
    else if (arg == "--k" && has_value) s.k = std::strtoul(argv[++i], nullptr, 10);
    else if (arg == "--kv-quant" && has_value) s.kv_quant = argv[++i];
    else if (arg == "--target" && has_value) s.target = argv[++i];
    else if (arg == "--draft" && has_value) s.draft = argv[++i];
    else s.work = arg;
  }
  if (!s.target.empty() && !s.draft.empty()) {
    auto pair = speculative::SpeculativeDispatcher::load_speculative(s.target, s.draft, mlx::Device::Gpu);
    if (!pair) {
      std::printf("pair_refused target=%s draft=%s reason=\"%s\"\n", s.target.c_str(), s.draft.c_str(),
                  pair.error().display().c_str());
    } else if (run_all(**pair, s, s.target.filename().string() + "+" + s.draft.filename().string())) {
      return 0;
    } else {
      std::printf("pair_refused target=%s draft=%s (the loop refused it; the random pair runs instead)\n",
                  s.target.c_str(), s.draft.c_str());
    }
  }
  testkit::ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Gemma4;
  recipe.dtype = testkit::WeightDtype::F32;
  recipe.seed = 3;
  std::filesystem::create_directories(s.work);
  const auto dir = s.work / "gemma4";
  testkit::write_model_folder(dir, recipe);
  const speculative::SpeculativeDispatcher pair(lively_gemma4(dir, 12.0f), lively_gemma4(dir, 4.0f), mlx::Device::Gpu);
  speculative::prepare_cold_rows(pair.draft(), pair.draft_rows(), {}, mlx::Device::Gpu).value();
  return run_all(pair, s, "random-gemma4") ? 0 : 1;
}
