// The rotation-quantized (ParoQuant) loader: a small rotated checkpoint written by the test loads
// through the architecture dispatch and follows the host reference; small tensors are read by
// their stored type; expert checkpoints and unreadable types are refused.

#include <gtest/gtest.h>

#include "common/log.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/arch/loader.h"
#include "tessel/models/qwen3_5_moe/loader.h"
#include "tessel/models/test_support/logit_checks.h"
#include "tessel/models/text_generation/generate.h"
#include "testkit/temp_dir.h"

#include "reference_forward.h"

namespace {

using namespace tessel;
using namespace tessel::models::qwen3_5_moe;
namespace layers = tessel::models::layers;
using logit_checks::host_floats;

constexpr auto kCpu = mlx::Device::Cpu;
// The recipe's tensor names, the lookups in the written folder and the reference computation all
// build on this prefix, so they have to agree for a tensor to be found.
const std::string kText = "model.language_model";

// Four dense layers, every second one attending, rotated linears of group 32 and two steps, an
// F16 checkpoint whose norms and gate projections also come in BF16 and F32, and the convolution
// in its [channels, 1, kernel] layout.
testkit::ModelFolderRecipe paro_recipe() {
  testkit::ModelFolderRecipe r;
  r.family = testkit::ModelFamily::Qwen3_5Moe;
  r.shape.num_layers = 4;
  r.dtype = testkit::WeightDtype::F16;
  // Untied, so there is a separate head to read and re-quantize; the tied case further down flips
  // this flag.
  r.tie_word_embeddings = false;
  // Zero experts gives the layers a plain MLP, the one kind this loader builds.
  r.qwen3_5.num_experts = 0;
  r.qwen3_5.torch_conv_layout = true;
  r.paro = testkit::ParoSettings{};
  // Leaving one attention projection unrotated makes the loader tell the two linear kinds apart
  // tensor by tensor. The BF16 override below also gives that dense weight a type other than the
  // recipe's F16.
  r.paro->dense_stems = {kText + ".layers.1.self_attn.v_proj"};
  r.dtype_overrides = {{kText + ".layers.0.input_layernorm.weight", testkit::WeightDtype::BF16},
                       {kText + ".layers.1.post_attention_layernorm.weight", testkit::WeightDtype::F32},
                       {kText + ".layers.0.linear_attn.in_proj_a.weight", testkit::WeightDtype::BF16},
                       {kText + ".layers.2.linear_attn.in_proj_b.weight", testkit::WeightDtype::F32},
                       {kText + ".layers.1.self_attn.v_proj.weight", testkit::WeightDtype::BF16}};
  return r;
}

// The values of a 4-bit affine table as the model holds them.
std::vector<float> dequantized(const layers::QuantizedMatrix& m) {
  // Biases are optional in the table, so their absence is passed on as a null pointer. The result
  // is the lossy 4-bit reading of the weights that the model computes with, not the floats the
  // folder was written from.
  auto d = mlx::ops::matmul::dequantize(m.weight, m.scales, m.biases ? &*m.biases : nullptr, m.group_size, m.bits,
                                        "affine", kCpu);
  EXPECT_TRUE(d.ok());
  return host_floats(*d);
}

TEST(Qwen3_5MoeParoLoader, RotatedCheckpointMatchesTheReference) {
  testkit::TempDir tmp;
  const auto folder = testkit::write_model_folder(tmp.path() / "paro", paro_recipe());
  // The capture has to exist before the load, since the checks below look for messages written
  // while it runs.
  common::LogCapture logs;
  auto loaded = tessel::models::arch::load_model(folder.dir, false);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  EXPECT_EQ(logs.find("arch::load_model: Qwen3.5 PARO checkpoint detected, using PARO loader").size(), 1u);
  const auto loading = logs.find("Qwen3_5 PARO: loading model");
  ASSERT_EQ(loading.size(), 1u);
  EXPECT_EQ(*loading[0].field("paro_group_size"), "32");
  EXPECT_EQ(*loading[0].field("paro_krot"), "2");
  EXPECT_EQ(*logs.find("Qwen3_5 PARO: loading lm_head (INT4 quantized to match Python loader)")[0].field("base"),
            "lm_head");
  const auto* model = loaded->model_if<Qwen3_5MoeText>();
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->config.num_experts, 0u);

  // Layer i attends when i + 1 is a multiple of the interval, here 2, so layer 0 holds the
  // recurrent mixer and layer 1 attention. std::get throws when the variant holds the other kind,
  // which fails the test too.
  const auto& gdn = std::get<GatedDeltaNet>(model->layers[0].mixer);
  EXPECT_TRUE(std::holds_alternative<layers::Linear::Paro>(gdn.in_proj_qkv.kind));
  const auto& in_proj_a = std::get<layers::Linear::Dense>(gdn.in_proj_a.kind).weight;
  EXPECT_EQ(in_proj_a.dtype(), mlx::Dtype::F16);
  // Read by its stored BF16 values, not its bytes taken as F16.
  const auto& stored_a = folder.find(kText + ".layers.0.linear_attn.in_proj_a.weight")->values;
  const auto held_a = host_floats(in_proj_a);
  // Exact equality tells a conversion from a reinterpretation: 1.0 in BF16 has the bits 0x3F80,
  // which read as F16 would be 1.875.
  for (size_t i = 0; i < held_a.size(); ++i) EXPECT_EQ(held_a[i], qwen3_5_reference::f16_round(stored_a[i]));
  // The file holds [96, 1, 4] and the model [96, 4, 1], so the last two axes are swapped on load.
  // The 96 channels are the query, key and value parts side by side.
  EXPECT_EQ(gdn.conv1d_weight.shape(), (std::vector<int32_t>{2 * 32 + 2 * 16, 4, 1}));
  EXPECT_EQ(gdn.norm_weight.dtype(), mlx::Dtype::F16);
  const auto& attn = std::get<AttnBlock>(model->layers[1].mixer);
  EXPECT_TRUE(std::holds_alternative<layers::Linear::Dense>(attn.v_proj.kind));
  EXPECT_EQ(attn.q_norm.weight->dtype(), mlx::Dtype::F16);
  // Norms become 1 + w whatever float type they are stored in.
  const auto& stored_norm = folder.find(kText + ".layers.1.post_attention_layernorm.weight")->values;
  const auto held_norm = host_floats(*model->layers[1].post_attention_layernorm.weight);
  // The 1 is added before rounding to F16, and the order shows: a stored 0.0004 gives 1.0004,
  // which rounds to exactly 1.0 because F16 steps just above 1 are about 0.00098.
  for (size_t i = 0; i < held_norm.size(); ++i) EXPECT_EQ(held_norm[i], qwen3_5_reference::f16_round(stored_norm[i] + 1.0f));

  const auto& table = std::get<layers::QuantizedMatrix>(model->embed_tokens.kind);
  EXPECT_EQ(table.bits, 4);
  EXPECT_EQ(table.group_size, 32);
  // A row of 64 values at 4 bits takes 256 bits, which is 8 packed 32-bit words; with groups of 32
  // it has two scales.
  EXPECT_EQ(table.weight.shape(), (std::vector<int32_t>{320, 8}));
  const auto& head = std::get<layers::QuantizedMatrix>(model->lm_head->kind);
  EXPECT_EQ(head.bits, 4);

  // The reference gets the table and head as the model holds them, so the error of re-quantizing
  // to 4 bits is on both sides and does not count against the tolerance.
  qwen3_5_reference::Folder w{folder, kText, dequantized(table), dequantized(head)};
  // Ids stay below the vocabulary of 320. Six of them outrun the convolution kernel of 4, so both
  // the zero-padded start and full windows are covered.
  const std::vector<uint32_t> ids = {5, 17, 300, 42, 9, 128};
  auto kv = tessel::models::create_layer_caches(4, tessel::kv_quant::KvQuant(tessel::kv_quant::KvQuant::Kind::None), 64, 0)
                .value();
  std::vector<tessel::kv_quant::LinearAttnCache> lin(4);
  // Asking for the last ids.size() positions returns logits for the whole prompt, so an error in
  // the carried state shows at the position where it begins.
  auto got = loaded->forward_seq_last_k_with_cache(ids, ids.size(), kv, &lin, kCpu);
  ASSERT_TRUE(got.ok()) << got.error().display();
  const auto all = host_floats(*got);
  const auto want = qwen3_5_reference::logits(w, ids);
  for (size_t t = 0; t < ids.size(); ++t) {
    SCOPED_TRACE("position " + std::to_string(t));
    // The logits come back flat, one row of 320 per position: position 2 is the range 640 to 960.
    // The tolerance leaves room for the model's F16 weights and arithmetic against sums the
    // reference keeps in double.
    logit_checks::expect_close(std::vector<float>(all.begin() + t * 320, all.begin() + (t + 1) * 320),
                               std::vector<float>(want[t].begin(), want[t].end()), 3e-2f);
  }
}

TEST(Qwen3_5MoeParoLoader, RefusalsAndDefaults) {
  testkit::TempDir tmp;
  // Without parameters the block gives 4 bits, groups of 128 and 8 rotations; groups of 128 do
  // not divide this model's 64-wide embedding, which the re-quantization then refuses.
  auto defaults = paro_recipe();
  // The quantization block itself is still written, only without its parameters, so the loader
  // falls back on its defaults instead of reporting a missing block.
  defaults.paro->write_parameters = false;
  common::LogCapture logs;
  auto refused = load_from_path_paro(testkit::write_model_folder(tmp.path() / "defaults", defaults).dir);
  ASSERT_FALSE(refused.ok());
  const auto loading = logs.find("Qwen3_5 PARO: loading model");
  // The settings are logged before any tensor is re-quantized, which is why they can be checked
  // although the load fails.
  ASSERT_EQ(loading.size(), 1u);
  EXPECT_EQ(*loading[0].field("paro_bits"), "4");
  EXPECT_EQ(*loading[0].field("paro_group_size"), "128");
  EXPECT_EQ(*loading[0].field("paro_krot"), "8");
  EXPECT_EQ(refused.error().display(), "quant: quantize_f16_affine_int4: cols=64 not divisible by group_size=128");

  // The name serves as both the trace label and the subfolder of the temporary directory, so it
  // must be unique among the cases. The error is compared as the whole displayed text.
  struct Case {
    const char* name;
    std::function<void(testkit::ModelFolderRecipe&)> change;
    std::string error;
  };
  // Starts with the quote that closes the tensor name, because the cases put it straight after
  // that name.
  const std::string moe_refusal = "' but the PARO path builds dense MLPs only — a PARO MoE checkpoint is not supported";
  // The three F64 cases go through different reads: a bare parameter, a norm and a dense linear.
  // Each must name the tensor it stopped at.
  const Case cases[] = {
      {"experts", [](auto& r) { r.qwen3_5.num_experts = 4; },
       "loader: PARO loader: checkpoint carries MoE expert tensor '" + kText +
           ".layers.0.mlp.switch_mlp.gate_proj.weight" + moe_refusal},
      {"shared expert only",
       [](auto& r) {
         // With layer 0's expert banks left out, its shared expert is the tensor that has to
         // trigger the refusal.
         r.qwen3_5.num_experts = 4;
         for (const char* bank : {"gate_proj", "up_proj", "down_proj"}) {
           r.omit.insert(kText + ".layers.0.mlp.switch_mlp." + bank + ".weight");
         }
         // Listing the stem as dense keeps it out of the rotated linears; the expected message
         // names its plain weight tensor.
         r.paro->dense_stems.insert(kText + ".layers.0.mlp.shared_expert.gate_proj");
       },
       "loader: PARO loader: checkpoint carries MoE expert tensor '" + kText +
           ".layers.0.mlp.shared_expert.gate_proj.weight" + moe_refusal},
      {"f64 dt_bias",
       [](auto& r) { r.dtype_overrides[kText + ".layers.0.linear_attn.dt_bias"] = testkit::WeightDtype::F64; },
       "loader: load_array '" + kText + ".layers.0.linear_attn.dt_bias': unsupported dtype F64"},
      {"f64 norm",
       [](auto& r) { r.dtype_overrides[kText + ".layers.1.self_attn.k_norm.weight"] = testkit::WeightDtype::F64; },
       "loader: load_array '" + kText + ".layers.1.self_attn.k_norm.weight': unsupported dtype F64"},
      {"f64 dense linear",
       [](auto& r) { r.dtype_overrides[kText + ".layers.0.linear_attn.in_proj_b.weight"] = testkit::WeightDtype::F64; },
       "loader: load_array '" + kText + ".layers.0.linear_attn.in_proj_b.weight': unsupported dtype F64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh recipe, so no change leaks into the next one.
    auto r = paro_recipe();
    c.change(r);
    auto model = load_from_path_paro(testkit::write_model_folder(tmp.path() / c.name, r).dir);
    ASSERT_FALSE(model.ok());
    EXPECT_EQ(model.error().display(), c.error);
  }

  // A plain folder has no block to read.
  testkit::ModelFolderRecipe plain;
  plain.family = testkit::ModelFamily::Qwen3_5Moe;
  plain.shape.num_layers = 1;
  plain.qwen3_5.prefix = kText;
  // The recipe sets no rotation settings, so config.json lacks the block and the load ends at the
  // configuration.
  EXPECT_EQ(load_from_path_paro(testkit::write_model_folder(tmp.path() / "plain", plain).dir).error().display(),
            "config: PARO loader: missing quantization_config in config.json");

  // Tied: no head is read or re-quantized.
  auto tied = paro_recipe();
  tied.tie_word_embeddings = true;
  common::LogCapture tied_logs;
  auto model = load_from_path_paro(testkit::write_model_folder(tmp.path() / "tied", tied).dir);
  ASSERT_TRUE(model.ok()) << model.error().display();
  EXPECT_FALSE(model->lm_head.has_value());
  EXPECT_EQ(tied_logs.find("Qwen3_5 PARO: tie_word_embeddings=true, using embed_tokens as lm_head").size(), 1u);
}

}  // namespace
