// The plain loader: prefix resolution, the output head's base, quantization per tensor, the MLP
// kind decided from the tensors, and the layer kinds by interval.

#include <gtest/gtest.h>

#include "common/log.h"
#include "tessel/models/qwen3_5_moe/loader.h"
#include "tessel/models/test_support/logit_checks.h"
#include "testkit/temp_dir.h"

#include "reference_forward.h"

namespace {

using namespace tessel;
using namespace tessel::models::qwen3_5_moe;
namespace layers = tessel::models::layers;

// Writes small synthetic model folders from recipes into a temporary directory, loads each through
// load_from_path and checks the resulting model, its log lines or the exact error text. The tests
// start from the same two-layer untied recipe and change the few fields they are about, so a
// failure points at those fields. Table-driven tests give every case its own folder name under one
// TempDir. Results are asserted ok before they are dereferenced, and a few forwards on the CPU
// confirm that what was loaded also runs.
constexpr auto kCpu = mlx::Device::Cpu;

testkit::ModelFolderRecipe small() {
  testkit::ModelFolderRecipe r;
  r.family = testkit::ModelFamily::Qwen3_5Moe;
  r.shape.num_layers = 2;
  r.tie_word_embeddings = false;
  return r;
}

// Hands back just the loaded model and drops the written folder's description. A test that
// compares with the host reference needs that description, so it calls write_model_folder itself.
Result<Qwen3_5MoeText> load_recipe(const testkit::TempDir& tmp, const std::string& name,
                                   const testkit::ModelFolderRecipe& r) {
  return load_from_path(testkit::write_model_folder(tmp.path() / name, r).dir);
}

TEST(Qwen3_5MoeLoader, PrefixAndHeadResolution) {
  testkit::TempDir tmp;
  struct Case {
    const char* name;
    // An empty head means the case names no head, either because the model is tied or because the
    // weight is to be missing; `tied` tells the two apart.
    std::string prefix, head;
    bool tied;
    std::string error;  // empty: loads
    std::string base;   // the head's base in the log
  };
  const Case cases[] = {
      {"plain", "language_model.model", "language_model.lm_head", false, "", "language_model.lm_head"},
      {"other prefix", "model.language_model", "lm_head", false, "", "lm_head"},
      {"head under prefix", "model.language_model", "model.language_model.lm_head", false, "",
       "model.language_model.lm_head"},
      {"tied", "language_model.model", "", true, "", ""},
      {"no head", "language_model.model", "", false,
       "loader: tensor 'language_model.lm_head.weight' not found in any open shard header", "language_model.lm_head"},
      {"no prefix", "model.decoder", "lm_head", false,
       R"(loader: resolve_prefix: none of ["language_model.model", "model.language_model"] carry witness tensor 'embed_tokens.weight')",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = small();
    r.qwen3_5.prefix = c.prefix;
    // For "no head" this first sets tying to true and the block below turns it back to false.
    // "tied" keeps true and omits nothing.
    r.tie_word_embeddings = c.tied || c.head.empty();
    if (!c.head.empty()) r.qwen3_5.head = c.head;
    // A folder without a head: written untied but with the head left out.
    if (c.head.empty() && !c.tied) {
      r.tie_word_embeddings = false;
      // The case left the recipe's head name at its default, so that default is the tensor
      // omitted, and the expected error names it as 'language_model.lm_head.weight'.
      r.omit.insert(r.qwen3_5.head + ".weight");
    }
    // Must exist before the load, since the lines checked below are logged during it. A new
    // capture per case makes index 0 this case's own line.
    common::LogCapture logs;
    auto model = load_recipe(tmp, c.name, r);
    if (!c.error.empty()) {
      ASSERT_FALSE(model.ok());
      EXPECT_EQ(model.error().display(), c.error);
    } else {
      ASSERT_TRUE(model.ok()) << model.error().display();
      // A tied model holds no head of its own, so the optional stays empty.
      EXPECT_EQ(model->lm_head.has_value(), !c.tied);
      EXPECT_EQ(*logs.find("Qwen3_5: resolved tensor prefix")[0].field("prefix"), c.prefix);
    }
    // Stands outside the success branch because "no head" logs the base it tries and then fails on
    // the missing weight. "tied" and "no prefix" have no base to compare.
    if (!c.base.empty()) {
      EXPECT_EQ(*logs.find("Qwen3_5Moe: loading lm_head")[0].field("base"), c.base);
    }
  }
}

TEST(Qwen3_5MoeLoader, QuantizationPerTensor) {
  testkit::TempDir tmp;
  // Affine everywhere, the first layer's router at 8 bits by an exact-prefix override.
  auto r = small();
  r.quant = testkit::AffineSettings{4, 32};
  // The key is the module's path without ".weight". It names layer 0 alone, so layer 1's router
  // stays at the general 4 bits.
  r.quant_overrides["language_model.model.layers.0.mlp.gate"] = testkit::AffineSettings{8, 32};
  auto model = load_recipe(tmp, "affine", r);
  ASSERT_TRUE(model.ok()) << model.error().display();
  // std::get throws if the MLP is dense or the router unquantized, so these lines also check both
  // kinds.
  const auto& router0 = std::get<layers::QuantizedMatrix>(std::get<SparseMoeBlock>(model->layers[0].mlp).gate.kind);
  const auto& router1 = std::get<layers::QuantizedMatrix>(std::get<SparseMoeBlock>(model->layers[1].mlp).gate.kind);
  EXPECT_EQ(router0.bits, 8);
  EXPECT_EQ(router1.bits, 4);
  EXPECT_EQ(router1.scales.dtype(), mlx::Dtype::Bf16);
  EXPECT_TRUE(model->embed_tokens.is_quantized());

  // MXFP4 without biases loads in that mode, and the model follows the reference (in bf16: the
  // quantized embedding answers bf16 rows).
  auto mx = small();
  mx.dtype = testkit::WeightDtype::F32;
  mx.quant = testkit::AffineSettings{4, 32, "mxfp4"};
  const auto folder = testkit::write_model_folder(tmp.path() / "mxfp4", mx);
  auto mx_model = load_from_path(folder.dir);
  ASSERT_TRUE(mx_model.ok()) << mx_model.error().display();
  const auto& proj = std::get<GatedDeltaNet>(mx_model->layers[0].mixer).in_proj_qkv;
  EXPECT_EQ(std::get<layers::QuantizedMatrix>(proj.kind).mode, layers::QuantMode::Mxfp4);
  EXPECT_FALSE(std::get<layers::QuantizedMatrix>(proj.kind).biases.has_value());
  const std::vector<uint32_t> ids = {3, 99, 7, 250, 11};
  // Null cache lists run the prompt from scratch and yield logits for the last position, hence the
  // comparison with the reference's back().
  auto got = mx_model->forward_seq_with_cache(ids, nullptr, nullptr, kCpu);
  ASSERT_TRUE(got.ok()) << got.error().display();
  const auto want = qwen3_5_reference::logits({folder}, ids).back();
  logit_checks::expect_close(logit_checks::host_floats(*got), std::vector<float>(want.begin(), want.end()), 3e-2f);

  // Affine biases beside tensors the configuration calls mxfp4 contradict each other.
  auto contradiction = small();
  contradiction.quant = testkit::AffineSettings{4, 32};
  contradiction.extra_config = {{"quantization", {{"mode", "mxfp4"}}}};
  auto refused = load_recipe(tmp, "contradiction", contradiction);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "loader: config quant mode 'mxfp4' for 'language_model.model.embed_tokens' contradicts the .biases "
            "sibling: affine biases cannot decode under mxfp4");
}

TEST(Qwen3_5MoeLoader, LayerKindsAndMlpsFromIntervalAndTensors) {
  testkit::TempDir tmp;
  struct Case {
    const char* name;
    uint32_t layers, interval, experts;
    std::vector<uint32_t> dense_layers;
    std::string mixers;  // 'g' gated delta, 'a' attention, per layer
    std::string mlps;    // 's' sparse, 'd' dense
  };
  // In the mixer strings, layer i attends when (i + 1) is a multiple of the interval: with
  // interval 2, layers 1 and 3 of four; with interval 8, none of three. The MLP kind is
  // independent of that: dense_layers {1} gives "sds" while the mixers stay "gag", and zero
  // experts make every MLP dense.
  const Case cases[] = {
      {"interval 2", 4, 2, 4, {}, "gaga", "ssss"},
      {"every layer attends", 3, 1, 4, {}, "aaa", "sss"},
      {"interval past the layers", 3, 8, 4, {}, "ggg", "sss"},
      {"a dense layer among experts", 3, 2, 4, {1}, "gag", "sds"},
      {"dense checkpoint", 2, 2, 0, {}, "ga", "dd"},
      {"no layers", 0, 2, 4, {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = small();
    r.shape.num_layers = c.layers;
    r.qwen3_5.full_attention_interval = c.interval;
    r.qwen3_5.num_experts = c.experts;
    r.qwen3_5.dense_layers = c.dense_layers;
    auto model = load_recipe(tmp, c.name, r);
    ASSERT_TRUE(model.ok()) << model.error().display();
    std::string mixers, mlps;
    for (const auto& layer : model->layers) {
      mixers += std::holds_alternative<GatedDeltaNet>(layer.mixer) ? 'g' : 'a';
      mlps += std::holds_alternative<SparseMoeBlock>(layer.mlp) ? 's' : 'd';
    }
    EXPECT_EQ(mixers, c.mixers);
    EXPECT_EQ(mlps, c.mlps);
    // The empty model is checked for loading alone. The others also run three tokens, which shows
    // that each mix of layer kinds fits together; the values are not compared here.
    if (c.layers > 0) {
      auto logits = model->forward_seq_with_cache(std::vector<uint32_t>{1, 2, 3}, nullptr, nullptr, kCpu);
      ASSERT_TRUE(logits.ok()) << logits.error().display();
    }
  }
}

}  // namespace
