// The Architecture operations that only Gemma 4 serves: forwards over caller-owned caches, logits
// and the final norm of hidden states, and the shared-KV capture for the assistant drafter.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tessel/models/arch/loader.h"
#include "tessel/models/arch/ppl_model.h"
#include "tessel/models/text_generation/generate.h"
#include "testkit/all_close.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"
#include "verify_rows.h"

using namespace tessel;
using namespace tessel::models;
using namespace tessel::models::arch;

namespace {

constexpr auto kCpu = mlx::Device::Cpu;

std::vector<float> floats(const mlx::Array& a) {
  auto bytes = a.astype(mlx::Dtype::F32, kCpu).value().to_bytes().value();
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

Architecture load_gemma4(const testkit::TempDir& tmp, nlohmann::ordered_json extra = nlohmann::ordered_json::object()) {
  testkit::ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Gemma4;
  recipe.dtype = testkit::WeightDtype::F32;
  recipe.gemma4.softcap = 3.0;
  recipe.extra_config = std::move(extra);
  const auto dir = tmp.path() / "g4";
  testkit::write_model_folder(dir, recipe);
  auto model = load_model(dir, false);
  EXPECT_TRUE(model.ok()) << model.error().display();
  return std::move(model).value();
}

// Sliding, full, sliding: rings on the sliding layers, as the generate loop builds them.
std::vector<kv_quant::KvCache> caches_for(size_t n) {
  const std::vector<int32_t> windows = {8, 0, 8};
  return create_layer_caches(n, kv_quant::KvQuant::Kind::None, 64, 0, std::span(windows).first(n)).value();
}

const std::vector<uint32_t> kIds = {5, 17, 300, 42, 9, 128, 77};

}  // namespace

TEST(Gemma4Architecture, LoadsByEitherNameAndForwardsOverCallerCaches) {
  testkit::TempDir tmp;
  const Architecture model = load_gemma4(tmp);
  EXPECT_EQ(model.kind(), Architecture::Kind::Gemma4);
  EXPECT_EQ(model.config_summary(), "Gemma4ForConditionalGeneration layers=3 hidden=64 vocab=320");
  testkit::TempDir other;
  EXPECT_EQ(load_gemma4(other, {{"architectures", {"Gemma4UnifiedForConditionalGeneration"}}}).kind(),
            Architecture::Kind::Gemma4);

  // One id on fresh caches: every logit within the softcap.
  auto caches = caches_for(3);
  auto one = model.forward_arr_with_cache(std::vector<uint32_t>{7}, caches, kCpu);
  ASSERT_TRUE(one.ok()) << one.error().display();
  EXPECT_EQ(one->shape(), (std::vector<int32_t>{1, 1, 320}));
  for (float l : floats(*one)) EXPECT_LE(std::fabs(l), 3.0f);

  // The last k positions: k = L gives every position, the last of them the one-position forward.
  auto all_caches = caches_for(3);
  auto all = model.forward_seq_last_k_with_cache(kIds, kIds.size(), all_caches, kCpu);
  ASSERT_TRUE(all.ok()) << all.error().display();
  EXPECT_EQ(all->shape(), (std::vector<int32_t>{1, 7, 320}));
  auto last_caches = caches_for(3);
  auto last = model.forward_arr_with_cache(kIds, last_caches, kCpu);
  ASSERT_TRUE(last.ok());
  const auto rows = floats(*all), tail = floats(*last);
  for (size_t v = 0; v < 320; ++v) EXPECT_NEAR(rows[6 * 320 + v], tail[v], 1e-5f);
  EXPECT_EQ(all_caches[0].offset(), 7);

  std::vector<kv_quant::KvCache> none;
  for (size_t k : {size_t{0}, kIds.size() + 1}) {
    EXPECT_EQ(model.forward_seq_last_k_with_cache(kIds, k, none, kCpu).error().display(),
              "model: forward_seq_last_k_with_cache: k=" + std::to_string(k) + " out of range for seq=7");
  }
  auto short_slice = caches_for(1);
  EXPECT_EQ(model.forward_arr_with_cache(kIds, short_slice, kCpu).error().display(),
            "model: gemma4: cache slice holds 1 entries but layer 1 needs its own slot — callers must pass one cache "
            "per layer");
}

// The drafter's capture: the last sliding and full layers' keys and values as stored, and the
// hidden states of the last k positions before the final norm; logits_from_hidden applies the
// norm, the head and the softcap to them.
TEST(Gemma4Architecture, SharedKvCaptureAndLogitsFromHidden) {
  testkit::TempDir tmp;
  const Architecture model = load_gemma4(tmp);
  auto caches = caches_for(3);
  auto capture = model.forward_hidden_states_shared_kv(kIds, 2, caches, kCpu);
  ASSERT_TRUE(capture.ok()) << capture.error().display();
  EXPECT_EQ(capture->sliding_k.shape(), (std::vector<int32_t>{1, 2, 7, 16}));
  EXPECT_EQ(capture->sliding_v.shape(), (std::vector<int32_t>{1, 2, 7, 16}));
  EXPECT_EQ(capture->full_k.shape(), (std::vector<int32_t>{1, 2, 7, 32}));
  EXPECT_EQ(capture->hidden.shape(), (std::vector<int32_t>{1, 2, 64}));
  EXPECT_EQ(capture->offset, 0);

  auto logits = model.logits_from_hidden(capture->hidden, kCpu);
  ASSERT_TRUE(logits.ok()) << logits.error().display();
  auto fresh = caches_for(3);
  auto direct = model.forward_seq_last_k_with_cache(kIds, 2, fresh, kCpu);
  ASSERT_TRUE(direct.ok());
  const auto a = floats(*logits), b = floats(*direct);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_TRUE(testkit::all_close(a, b, {.absolute = 1e-5f}));
  auto normed = model.apply_final_norm(capture->hidden, kCpu);
  ASSERT_TRUE(normed.ok());
  EXPECT_EQ(normed->shape(), (std::vector<int32_t>{1, 2, 64}));

  auto more = caches_for(3);
  for (size_t k : {size_t{0}, size_t{8}}) {
    EXPECT_EQ(model.forward_hidden_states_shared_kv(kIds, k, more, kCpu).error().display(),
              "model: forward_hidden_states_shared_kv: k=" + std::to_string(k) + " out of range for seq=7");
  }
}

// Perplexity through the model's all-position forward: a Gemma 4 corpus scores every token once
// (windows open with the beginning-of-sequence token), Qwen3 runs its own layout, and a family
// without the forward is refused by name.
TEST(Gemma4Architecture, PerplexityRunsOverTheModel) {
  testkit::TempDir tmp;
  const Architecture gemma = load_gemma4(tmp);
  std::vector<uint32_t> corpus;
  for (uint32_t i = 0; i < 20; ++i) corpus.push_back((i * 31 + 4) % 320);
  auto ppl = ppl_model_of(gemma);
  EXPECT_EQ(ppl->ppl_family(), PplFamily::Gemma4);
  auto report = compute_ppl(*ppl, corpus, 8, 8, kCpu);
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_EQ(report->scored_tokens, 20u);
  EXPECT_TRUE(std::isfinite(report->ppl) && report->ppl > 1.0);

  for (auto family : {testkit::ModelFamily::Qwen3, testkit::ModelFamily::Laguna}) {
    testkit::ModelFolderRecipe recipe;
    recipe.family = family;
    const auto dir = tmp.path() / (family == testkit::ModelFamily::Qwen3 ? "q3" : "laguna");
    testkit::write_model_folder(dir, recipe);
    auto model = load_model(dir, false);
    ASSERT_TRUE(model.ok());
    auto run = compute_ppl(*ppl_model_of(*model), corpus, 8, 4, kCpu);
    if (family == testkit::ModelFamily::Qwen3) {
      ASSERT_TRUE(run.ok()) << run.error().display();
      EXPECT_GT(run->scored_tokens, 0u);
    } else {
      ASSERT_FALSE(run.ok());
      EXPECT_EQ(run.error().display(), "ppl: architecture 'LagunaForCausalLM' is not supported (supported: Qwen3, Gemma4)");
    }
  }
}

// A verify pass over k rows gives the logits of k one-row steps over the same caches, bit for
// bit, at the widths of a verify pass: speculative greedy decoding then picks what plain greedy
// decoding picks, near ties too. Sliding layers keep rings of 8 (wrapped by the prompt), the
// last layer reads the first one's keys; after the pass a rollback to the first rows leaves
// the caches as those steps left them, so the next step agrees too.
TEST(Gemma4Architecture, VerifyPassGivesTheOneRowStepsBits) {
  struct Case {
    const char* name;
    std::vector<std::string> layer_types;
    std::vector<int32_t> windows;
  };
  const Case cases[] = {
      {"full", {"full_attention", "full_attention"}, {0, 0}},
      {"sliding", {"sliding_attention", "full_attention", "sliding_attention"}, {8, 0, 8}},
  };
  const std::vector<uint32_t> prompt = {5, 17, 300, 42, 9, 128, 77, 3, 250, 61, 12, 99};
  const std::vector<uint32_t> round = {11, 200, 7, 93, 310, 4, 58, 160};
  for (const Case& c : cases) {
    for (testkit::WeightDtype dtype : {testkit::WeightDtype::F32, testkit::WeightDtype::BF16}) {
      testkit::TempDir tmp;
      testkit::ModelFolderRecipe recipe;
      recipe.family = testkit::ModelFamily::Gemma4;
      recipe.dtype = dtype;
      recipe.gemma4.layer_types = c.layer_types;
      testkit::write_model_folder(tmp.path() / "g4", recipe);
      const Architecture model = load_model(tmp.path() / "g4", false).value();
      auto caches = [&] {
        return create_layer_caches(c.windows.size(), kv_quant::KvQuant::Kind::None, 64, 0, c.windows).value();
      };
      for (size_t rows = 2; rows <= round.size(); ++rows) {
        SCOPED_TRACE(std::string(c.name) + " " + testkit::dtype_name(dtype) + " rows=" + std::to_string(rows));
        verify_rows::expect_pass_holds_step_bits(model, caches, prompt, round, rows, kCpu);
      }
    }
  }
}
