// HuggingFaceTB/SmolLM3-3B (a Llama-style decoder whose every fourth layer takes no rotary
// positions) as tessel loads it, judged by Hugging Face transformers on the CPU. tessel decodes a
// few short prompts greedily and scores the whole sequence teacher-forced; transformers then runs
// one forward over each same sequence, and each continuation token tessel picked must be
// transformers' likeliest there too, every log-probability close to transformers'. The two never
// hold the model at once: tessel's is released before transformers loads. transformers' answers
// are kept in the model cache, keyed by the sequences, the published revision and its version,
// so a rerun with the same tokens on the same weights loads only tessel's side. The published
// bf16 folder runs as it is; the 4-bit form is the one ./x fetch-model writes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/read_file.h"
#include "published_model.h"
#include "tessel/mlx/array.h"
#include "tessel/models/arch/loader.h"
#include "tessel/models/arch/ppl_model.h"
#include "tessel/models/ppl/ppl.h"
#include "tessel/models/text_generation/generate.h"
#include "tessel/tokenizer/tokenizer.h"
#include "testkit/real_model.h"
#include "testkit/required_check.h"
#include "testkit/run_command.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kRepo = "HuggingFaceTB/SmolLM3-3B";
constexpr int kSteps = 12;

// Short, so that both sides stay inside the tier's time on a loaded two-core machine.
const std::vector<std::string>& prompts() {
  static const std::vector<std::string> p = {
      "The capital of France is",
      "def fibonacci(n):\n    \"\"\"Return the n-th Fibonacci number.\"\"\"\n",
      "<|im_start|>user\nName three colours of the rainbow.<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n",
  };
  return p;
}

// What is needed before any model loads: the published folder and the reference environment.
struct Fixture {
  fs::path folder;
  std::optional<fs::path> python;
  std::string missing, failure;

  Fixture() {
    if (!testkit::hub_serves(kRepo, "config.json")) {
      missing = "the model hub at " + testkit::hub_endpoint() + " does not serve " + kRepo;
      return;
    }
    python = testkit::reference_python();
    if (!python || testkit::run_command("'" + python->string() + "' -c 'import transformers, torch'").status != 0) {
      missing = "the reference environment of ./x setup (transformers, torch) is not built";
      return;
    }
    std::ostringstream progress;
    auto fetched = real_model::fetch(kRepo, progress, false);
    if (!fetched.ok()) failure = fetched.error().message;
    else folder = *fetched;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// One prompt through tessel: its ids and greedy continuation, and per position after the first
// the likeliest next token and the log-probability of the token that follows.
struct Judged {
  std::vector<uint32_t> sequence;
  size_t prompt = 0;
  std::vector<uint32_t> argmax;
  std::vector<double> logprobs;
};

void score(const tessel::models::arch::Architecture& model, Judged& j) {
  auto scorer = tessel::models::arch::ppl_model_of(model);
  std::vector<int32_t> as_i32(j.sequence.begin(), j.sequence.end());
  auto arr = tessel::mlx::Array::from_bytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(as_i32.data()), as_i32.size() * 4),
      {1, int32_t(as_i32.size())}, tessel::mlx::Dtype::I32);
  if (!arr.ok()) throw std::runtime_error(arr.error().display());
  auto logits = scorer->forward_seq_logits_all(*arr, tessel::mlx::Device::Cpu);
  if (!logits.ok()) throw std::runtime_error(logits.error().display());
  const size_t vocab = size_t(logits->shape().back());
  auto host = tessel::models::logits_3d_to_host_f32(*logits, as_i32.size(), vocab);
  if (!host.ok()) throw std::runtime_error(host.error().display());
  for (size_t r = 0; r + 1 < j.sequence.size(); ++r) {
    const float* row = host->data() + r * vocab;
    const float* top = std::max_element(row, row + vocab);
    double sum = 0;
    for (size_t v = 0; v < vocab; ++v) sum += std::exp(double(row[v]) - *top);
    j.logprobs.push_back(double(row[j.sequence[r + 1]]) - *top - std::log(sum));
    j.argmax.push_back(uint32_t(top - row));
  }
}

std::vector<Judged> tessel_side(const fs::path& folder) {
  auto model = tessel::models::arch::load_model(folder, false);
  if (!model.ok()) throw std::runtime_error(model.error().display());
  auto tokenizer = tessel::tokenizer::Tokenizer::from_file(folder / "tokenizer.json");
  if (!tokenizer.ok()) throw std::runtime_error("tokenizer.json does not load");
  std::vector<Judged> out;
  for (const std::string& prompt : prompts()) {
    auto ids = (*tokenizer)->encode(prompt);
    if (!ids.ok()) throw std::runtime_error("cannot encode a prompt");
    Judged j;
    j.sequence = *ids;
    j.prompt = ids->size();
    tessel::models::GenerateArgs args;
    args.tokenizer = tokenizer->get();
    args.prompt = *ids;
    args.max_tokens = kSteps;
    args.device = tessel::mlx::Device::Cpu;
    args.prompt_cache_slots = 0;
    auto steps = model->generate_greedy(args, tessel::kv_quant::KvQuant::Kind::None);
    if (!steps.ok()) throw std::runtime_error(steps.error().display());
    for (const auto& step : *steps) j.sequence.push_back(step.token_id);
    score(*model, j);
    out.push_back(std::move(j));
  }
  return out;
}

// What names the published weights transformers reads: the configuration, the shard index and
// each shard's size. A new revision of the repository changes at least one of them.
std::string revision_of(const fs::path& folder) {
  std::string revision = common::read_whole_file(folder / "config.json").value_or("");
  revision += common::read_whole_file(folder / "model.safetensors.index.json").value_or("");
  std::vector<std::string> shards;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".safetensors")
      shards.push_back(entry.path().filename().string() + "=" + std::to_string(entry.file_size()));
  std::sort(shards.begin(), shards.end());
  for (const std::string& shard : shards) revision += "\n" + shard;
  return revision;
}

// transformers' judgement of the same sequences, from the cache or computed now: kept by the
// sequences, the published revision and transformers' version, so that any change of the three
// asks transformers again.
Json transformers_side(const std::vector<Judged>& judged) {
  Json sequences = Json::array();
  for (const Judged& j : judged) sequences.push_back(j.sequence);
  const auto version =
      testkit::run_command("'" + fixture().python->string() + "' -c 'import transformers; print(transformers.__version__)'");
  const std::string key =
      std::to_string(std::hash<std::string>{}(sequences.dump() + version.out + revision_of(fixture().folder)));
  const fs::path kept = testkit::model_cache_dir() / "reference" / kRepo / ("transformers-" + key + ".json");
  const real_model::CacheEntryLock lock(kept);
  if (!fs::exists(kept)) {
    testkit::TempDir dir{"smollm3-reference"};
    const fs::path asked = dir.path() / "sequences.json", answered = dir.path() / "reference.json";
    if (!common::write_file_atomic(asked, sequences.dump()).ok()) throw std::runtime_error("cannot write " + asked.string());
    const auto ran = testkit::run_command("'" + fixture().python->string() + "' '" CAUSAL_LM_REFERENCE "' '" +
                                          fixture().folder.string() + "' '" + asked.string() + "' '" +
                                          answered.string() + "'");
    if (ran.status != 0) throw std::runtime_error("causal_lm_reference.py failed: " + ran.err);
    fs::create_directories(kept.parent_path());
    fs::copy_file(answered, kept, fs::copy_options::overwrite_existing);
  }
  const Json answers = Json::parse(common::read_whole_file(kept).value_or(""), nullptr, false);
  if (!answers.is_object() || !answers.contains("results") || answers["results"].size() != judged.size())
    throw std::runtime_error("unreadable reference " + kept.string());
  return answers["results"];
}

constexpr double kPlausible = -10.0;  // log-probabilities below it are the distribution's far tail

struct Agreement {
  size_t tokens = 0, total = 0;
  double max_logprob_diff = 0;    // over every position
  double max_plausible_diff = 0;  // over the tokens transformers gives at least e^kPlausible
};

Agreement compare(const fs::path& folder) {
  const std::vector<Judged> judged = tessel_side(folder);  // tessel's model is released here
  const Json reference = transformers_side(judged);
  Agreement a;
  for (size_t p = 0; p < judged.size(); ++p) {
    const Judged& j = judged[p];
    const auto argmax = reference[p]["argmax"].get<std::vector<uint32_t>>();
    const auto logprobs = reference[p]["logprobs"].get<std::vector<double>>();
    EXPECT_EQ(logprobs.size(), j.logprobs.size());
    for (size_t i = 0; i < std::min(logprobs.size(), j.logprobs.size()); ++i) {
      const double diff = std::fabs(logprobs[i] - j.logprobs[i]);
      const double worst = std::isnan(diff) ? INFINITY : diff;
      a.max_logprob_diff = std::max(a.max_logprob_diff, worst);
      // Far in the tail (a token at e^-25) two bf16 computations part by more; no sampler reaches it.
      if (logprobs[i] >= kPlausible) a.max_plausible_diff = std::max(a.max_plausible_diff, worst);
    }
    for (size_t s = j.prompt; s < j.sequence.size(); ++s) {
      const bool same = argmax.at(s - 1) == j.sequence[s];
      if (!same)
        std::printf("  prompt %zu step %zu: tessel %u (log-prob %.3f there), transformers %u\n", p, s - j.prompt,
                    j.sequence[s], logprobs.at(s - 1), argmax.at(s - 1));
      a.tokens += same ? 1 : 0;
      ++a.total;
    }
  }
  return a;
}

class RealSmolLM3 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixture().missing.empty()) TESTKIT_SKIP_OR_FAIL(fixture().missing);
    ASSERT_EQ(fixture().failure, "");
  }
};

// The published weights as they are: each greedy token tessel picks is transformers' likeliest
// too, and every log-probability agrees to within the rounding of two bf16 computations.
TEST_F(RealSmolLM3, Bf16AgreesWithTransformers) {
  const Agreement a = compare(fixture().folder);
  std::printf("[ smollm3 bf16 ] greedy tokens %zu/%zu, teacher-forced log-prob max difference %.4f over tokens "
              "above e^%.0f (%.4f over every position)\n", a.tokens, a.total, a.max_plausible_diff, kPlausible,
              a.max_logprob_diff);
  EXPECT_GE(a.tokens + 2, a.total);  // a near-tie may fall the other way in bf16
  EXPECT_LE(a.max_plausible_diff, 0.35);
}

// The 4-bit form ./x fetch-model writes stays close to the published weights.
TEST_F(RealSmolLM3, Affine4StaysCloseToTransformers) {
  std::ostringstream progress;
  // That form alone, as ./x fetch-model --form affine4 writes it: the others are not needed here.
  const Agreement a = compare(real_model::ensure_form(kRepo, fixture().folder, "affine4", progress));
  std::printf("[ smollm3 affine4 ] greedy tokens %zu/%zu, teacher-forced log-prob max difference %.4f over tokens "
              "above e^%.0f (%.4f over every position)\n", a.tokens, a.total, a.max_plausible_diff, kPlausible,
              a.max_logprob_diff);
  EXPECT_GE(double(a.tokens), 0.75 * double(a.total));
  EXPECT_LE(a.max_plausible_diff, 3.0);
}

}  // namespace
