// What every decoder text family must do alike, run over each family: forwards agree with the
// host reference, every storage variant loads and generates repeatably through chunked
// prefill, and the driver's stops, refusals and guards hold.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "tessel/models/bitnet/generate.h"
#include "tessel/models/laguna/generate.h"
#include "tessel/models/prefill_chunk/prefill_chunk.h"
#include "tessel/models/dense/generate.h"
#include "tessel/models/qwen3/generate.h"
#include "tessel/models/qwen3/loader.h"
#include "tessel/models/test_support/bitnet_reference.h"
#include "tessel/models/test_support/decoder_reference.h"
#include "tessel/models/test_support/laguna_reference.h"
#include "tessel/models/test_support/logit_checks.h"
#include "testkit/temp_dir.h"

using namespace tessel;
using namespace tessel::models;
using logit_checks::expect_close;
using logit_checks::host_floats;
using testkit::ModelFolderRecipe;

namespace {

constexpr auto kCpu = mlx::Device::Cpu;
const std::vector<uint32_t> kPrompt = {5, 17, 300, 42, 42, 9, 128};

// A model folder's storage: weight type, quantization and whether the head is the token table.
struct Storage {
  testkit::WeightDtype dtype;
  std::optional<testkit::AffineSettings> quant;
  bool tied;
};

// The variants every family with affine-quantizable projections and a choice of head loads.
std::vector<Storage> qwen_storages() {
  return {{testkit::WeightDtype::BF16, std::nullopt, true},
          {testkit::WeightDtype::F32, std::nullopt, false},
          {testkit::WeightDtype::BF16, testkit::AffineSettings{4, 32}, true},
          {testkit::WeightDtype::BF16, testkit::AffineSettings{8, 64}, false}};
}

struct Qwen3Family {
  static constexpr testkit::ModelFamily kFolder = testkit::ModelFamily::Qwen3;
  static constexpr const char* kWord = "qwen3";
  static constexpr const char* kEmptyPromptError =
      "model: prefill produced no logits (empty prompt), arch=Qwen3ForCausalLM";
  static auto load(const std::filesystem::path& dir) { return qwen3::load_from_path(dir); }
  static auto generate(const qwen3::Qwen3Text& model, GenerateArgs& args) {
    return qwen3::generate_greedy(model, args);
  }
  static uint64_t last_kv_cache_bytes() { return models::last_kv_cache_bytes(family::Family::Qwen3); }
  static std::vector<float> reference(const testkit::ModelFolder& f, const std::vector<uint32_t>& ids) {
    return reference::last_logits(f, ids, {});
  }
  static std::vector<Storage> storages() { return qwen_storages(); }
};

struct Qwen2Family {
  static constexpr testkit::ModelFamily kFolder = testkit::ModelFamily::Qwen2;
  static constexpr const char* kWord = "qwen2";
  static constexpr const char* kEmptyPromptError =
      "other: qwen2 generate_greedy: prefill produced no logits (empty prompt)";
  static auto load(const std::filesystem::path& dir) { return dense::load_from_path(dir); }
  static auto generate(const dense::DenseText& model, GenerateArgs& args) {
    return dense::generate_greedy(model, args);
  }
  static uint64_t last_kv_cache_bytes() { return models::last_kv_cache_bytes(family::Family::Qwen2); }
  // No q/k norms, and the norm weights stay in the stored element type.
  static std::vector<float> reference(const testkit::ModelFolder& f, const std::vector<uint32_t>& ids) {
    reference::Options opt;
    opt.qk_norm = false;
    opt.round_norms_bf16 = false;
    return reference::last_logits(f, ids, opt);
  }
  static std::vector<Storage> storages() { return qwen_storages(); }
};

struct BitNetFamily {
  static constexpr testkit::ModelFamily kFolder = testkit::ModelFamily::BitNet;
  static constexpr const char* kWord = "bitnet";
  static constexpr const char* kEmptyPromptError =
      "other: bitnet generate_greedy: prefill produced no logits (empty prompt)";
  static auto load(const std::filesystem::path& dir) { return bitnet::load_from_path(dir); }
  static auto generate(const bitnet::BitNetText& model, GenerateArgs& args) {
    return bitnet::generate_greedy(model, args);
  }
  static uint64_t last_kv_cache_bytes() { return models::last_kv_cache_bytes(family::Family::BitNet); }
  static std::vector<float> reference(const testkit::ModelFolder& f, const std::vector<uint32_t>& ids) {
    return reference::bitnet_last_logits(f, ids);
  }
  // Projections are always ternary and the head always the token table; the float type also
  // sets the type of every projection's stored scale.
  static std::vector<Storage> storages() {
    return {{testkit::WeightDtype::BF16, std::nullopt, true},
            {testkit::WeightDtype::F32, std::nullopt, true},
            {testkit::WeightDtype::F16, std::nullopt, true}};
  }
};

struct LagunaFamily {
  static constexpr testkit::ModelFamily kFolder = testkit::ModelFamily::Laguna;
  static constexpr const char* kWord = "laguna";
  static constexpr const char* kEmptyPromptError =
      "other: laguna generate_greedy: prefill produced no logits (empty prompt)";
  static auto load(const std::filesystem::path& dir) { return laguna::load_from_path(dir); }
  static auto generate(const laguna::LagunaText& model, GenerateArgs& args) {
    return laguna::generate_greedy(model, args);
  }
  static uint64_t last_kv_cache_bytes() { return models::last_kv_cache_bytes(family::Family::Laguna); }
  static std::vector<float> reference(const testkit::ModelFolder& f, const std::vector<uint32_t>& ids) {
    return reference::laguna_last_logits(f, ids);
  }
  // The expert widths (32 and 64) take groups of 32.
  static std::vector<Storage> storages() {
    return {{testkit::WeightDtype::BF16, std::nullopt, true},
            {testkit::WeightDtype::F32, std::nullopt, false},
            {testkit::WeightDtype::BF16, testkit::AffineSettings{4, 32}, true},
            {testkit::WeightDtype::BF16, testkit::AffineSettings{8, 32}, false}};
  }
};

template <class Family>
class TextFamily : public ::testing::Test {
 protected:
  ModelFolderRecipe recipe() const {
    ModelFolderRecipe r;
    r.family = Family::kFolder;
    return r;
  }

  auto load(const ModelFolderRecipe& r, const std::string& name) {
    auto model = Family::load(testkit::write_model_folder(tmp_ / name, r).dir);
    EXPECT_TRUE(model.ok()) << model.error().display();
    return model;
  }

  static GenerateArgs args_for(std::span<const uint32_t> prompt, size_t max_tokens) {
    GenerateArgs args;
    args.prompt = prompt;
    args.max_tokens = max_tokens;
    args.device = kCpu;
    return args;
  }

  template <class Text>
  static std::vector<uint32_t> generate(const Text& model, std::span<const uint32_t> prompt, size_t n) {
    GenerateArgs args = args_for(prompt, n);
    std::vector<uint32_t> out;
    args.out_ids = &out;
    auto steps = Family::generate(model, args);
    EXPECT_TRUE(steps.ok()) << (steps.ok() ? "" : steps.error().display());
    if (steps.ok()) {
      EXPECT_EQ(steps->size(), n);
    }
    return out;
  }

  testkit::TempDir tmp_;
};

using Families = ::testing::Types<Qwen3Family, Qwen2Family, BitNetFamily, LagunaFamily>;

struct FamilyNames {
  template <class Family>
  static std::string GetName(int) {
    return Family::kWord;
  }
};

TYPED_TEST_SUITE(TextFamily, Families, FamilyNames);

// One-shot, chunked-with-cache (a mask array) and one-token (no mask) forwards all agree with
// the host reference.
TYPED_TEST(TextFamily, ForwardsMatchTheReference) {
  auto r = this->recipe();
  r.dtype = testkit::WeightDtype::F32;
  auto folder = testkit::write_model_folder(this->tmp_ / "m", r);
  auto model = TypeParam::load(folder.dir);
  ASSERT_TRUE(model.ok()) << model.error().display();

  const auto want = TypeParam::reference(folder, kPrompt);
  auto one_shot = model->forward_seq_with_cache(kPrompt, nullptr, kCpu);
  ASSERT_TRUE(one_shot.ok()) << one_shot.error().display();
  EXPECT_EQ(one_shot->shape(), (std::vector<int32_t>{1, 1, 320}));
  expect_close(host_floats(*one_shot), want, 2e-4f);

  auto caches = create_layer_caches(model->layers.size(), kv_quant::KvQuant::Kind::None, 64, 0);
  ASSERT_TRUE(caches.ok());
  std::span<const uint32_t> all(kPrompt);
  ASSERT_TRUE(model->forward_seq_with_cache(all.subspan(0, 3), &*caches, kCpu).ok());
  auto chunked = model->forward_seq_with_cache(all.subspan(3, 3), &*caches, kCpu);
  ASSERT_TRUE(chunked.ok()) << chunked.error().display();
  auto step = model->forward_seq_with_cache(all.subspan(6, 1), &*caches, kCpu);
  ASSERT_TRUE(step.ok()) << step.error().display();
  // The cache holds keys and values in bf16, hence the looser bound.
  expect_close(host_floats(*step), want, 1.5e-2f);
  EXPECT_EQ((*caches)[0].offset(), 7);
}

// Every storage variant loads, greedy generation repeats itself, and chunked prefill gives the
// tokens one-shot prefill gives.
TYPED_TEST(TextFamily, EveryStorageVariantGeneratesRepeatably) {
  std::vector<uint32_t> prompt;
  for (uint32_t i = 0; i < 11; ++i) prompt.push_back((i * 37 + 3) % 300);
  int n = 0;
  for (const auto& c : TypeParam::storages()) {
    SCOPED_TRACE(n);
    auto r = this->recipe();
    r.dtype = c.dtype;
    r.quant = c.quant;
    r.tie_word_embeddings = c.tied;
    r.shards = 2;
    auto model = this->load(r, std::to_string(n++));
    ASSERT_TRUE(model.ok());
    EXPECT_EQ(model->lm_head.has_value(), !c.tied);
    EXPECT_EQ(model->embed_tokens.is_quantized(), c.quant.has_value());
    const auto first = this->generate(*model, prompt, 6);
    EXPECT_EQ(this->generate(*model, prompt, 6), first);
    prefill_chunk_override().store(4);
    const auto chunked = this->generate(*model, prompt, 6);
    prefill_chunk_override().store(0);
    EXPECT_EQ(chunked, first);
  }
  EXPECT_GT(TypeParam::last_kv_cache_bytes(), 0u);
}

// No tokens asked: nothing runs; an end token stops after it; an empty prompt is refused with
// the family's own error.
TYPED_TEST(TextFamily, StopsAndRefusals) {
  auto model = this->load(this->recipe(), "m");
  ASSERT_TRUE(model.ok());
  EXPECT_TRUE(this->generate(*model, kPrompt, 0).empty());
  const auto ids = this->generate(*model, kPrompt, 3);
  ASSERT_FALSE(ids.empty());
  GenerateArgs args = this->args_for(kPrompt, 5);
  args.eos_ids = std::span<const uint32_t>(ids.data(), 1);
  auto steps = TypeParam::generate(*model, args);
  ASSERT_TRUE(steps.ok());
  EXPECT_EQ(steps->size(), 1u);

  GenerateArgs empty = this->args_for({}, 2);
  auto none = TypeParam::generate(*model, empty);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), TypeParam::kEmptyPromptError);
}

// A run its caller stopped (it gave way to another request) reads no more of its prompt: it
// ends between chunks as an error, sends no step, and a later run of the prompt is untouched.
TYPED_TEST(TextFamily, AStoppedRunEndsBetweenPromptChunks) {
  auto model = this->load(this->recipe(), "m");
  ASSERT_TRUE(model.ok());
  std::vector<uint32_t> prompt;
  for (uint32_t i = 0; i < 11; ++i) prompt.push_back((i * 37 + 3) % 300);
  const auto fresh = this->generate(*model, prompt, 3);
  prefill_chunk_override().store(4);
  std::vector<ProbeStep> seen;
  StepCallback collect = [&](const ProbeStep& s) {
    seen.push_back(s);
    return std::optional<uint32_t>();
  };
  const std::atomic<bool> stop{true};
  GenerateArgs args = this->args_for(prompt, 3);
  args.on_step = &collect;
  args.cancel = &stop;
  auto steps = TypeParam::generate(*model, args);
  prefill_chunk_override().store(0);
  ASSERT_FALSE(steps.ok());
  EXPECT_EQ(steps.error().display(), "other: the run was stopped while it read its prompt, at token 0 of 11");
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(this->generate(*model, prompt, 3), fresh);
}

// A context cap from a request is clamped before it sizes any cache.
TYPED_TEST(TextFamily, ContextCapIsClampedBeforeSizingCaches) {
  auto model = this->load(this->recipe(), "m");
  ASSERT_TRUE(model.ok());
  for (int32_t cap : {-5, 0, 2147483647}) {
    GenerateArgs args = this->args_for(kPrompt, 3);
    args.max_ctx_override = cap;
    auto steps = TypeParam::generate(*model, args);
    ASSERT_TRUE(steps.ok()) << cap << ": " << steps.error().display();
    EXPECT_EQ(steps->size(), 3u);
  }
}

// NaN logits after prefill: the step still reaches the caller, and the run ends as an error.
TYPED_TEST(TextFamily, NanLogitsEndTheRunAsAnError) {
  auto model = this->load(this->recipe(), "m");
  ASSERT_TRUE(model.ok());
  std::vector<uint16_t> nan_weight(64, 0x7FC0);
  model->norm.weight = *mlx::Array::from_bytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(nan_weight.data()), 128), {64}, mlx::Dtype::Bf16);
  std::vector<ProbeStep> seen;
  StepCallback collect = [&](const ProbeStep& s) {
    seen.push_back(s);
    return std::optional<uint32_t>();
  };
  GenerateArgs args = this->args_for(kPrompt, 4);
  args.on_step = &collect;
  auto steps = TypeParam::generate(*model, args);
  ASSERT_FALSE(steps.ok());
  EXPECT_EQ(steps.error().kind(), Error::Kind::Model);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].nan_count, 320u);
}

// A required count that is not a non-negative integer is a configuration error naming the
// family and the key.
TYPED_TEST(TextFamily, RequiredCountsAreConfigErrors) {
  struct Case {
    const char* key;
    nlohmann::ordered_json value;
  };
  const Case cases[] = {{"vocab_size", 320.0}, {"vocab_size", "320"}, {"hidden_size", -64}, {"num_key_value_heads", 2.5}};
  int n = 0;
  for (const auto& c : cases) {
    auto r = this->recipe();
    r.extra_config[c.key] = c.value;
    auto model = TypeParam::load(testkit::write_model_folder(this->tmp_ / std::to_string(n++), r).dir);
    ASSERT_FALSE(model.ok()) << c.key;
    EXPECT_EQ(model.error().display(), "config: " + std::string(TypeParam::kWord) + ": missing " + c.key);
  }
}

}  // namespace
