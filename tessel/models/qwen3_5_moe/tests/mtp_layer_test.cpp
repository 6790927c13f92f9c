// The multi-token-prediction layer read from a sidecar's shards: it computes what the same
// layer of a main model computes, takes its quantization from the sidecar's settings, searches
// shards in order, and refuses what it cannot build.

#include <gtest/gtest.h>

#include <set>

#include "tessel/models/qwen3_5_moe/loader.h"
#include "tessel/models/qwen3_5_moe/mtp_layer.h"
#include "tessel/models/test_support/logit_checks.h"
#include "tessel/models/text_generation/decoder_stack.h"
#include "tessel/models/text_generation/generate.h"
#include "testkit/model_folder.h"
#include "testkit/safetensors_writer.h"
#include "testkit/temp_dir.h"

namespace {

using namespace tessel;
using namespace tessel::models;
using namespace tessel::models::qwen3_5_moe;
using logit_checks::host_floats;

constexpr auto kCpu = mlx::Device::Cpu;
const std::string kPrefix = "language_model.model.";

// One full-attention layer with experts, BF16, quantized as asked.
testkit::ModelFolderRecipe one_layer(std::optional<testkit::AffineSettings> quant, uint32_t experts = 4) {
  testkit::ModelFolderRecipe r;
  r.family = testkit::ModelFamily::Qwen3_5Moe;
  r.shape.num_layers = 1;
  r.qwen3_5.full_attention_interval = 1;
  r.qwen3_5.num_experts = experts;
  r.quant = quant;
  r.seed = 13;
  return r;
}

// The folder's layer-0 tensors under the sidecar's names ("layers.0...."), in one shard.
testkit::SafetensorsWriter sidecar_shard(const testkit::ModelFolder& folder) {
  testkit::SafetensorsWriter w;
  for (const auto& t : folder.tensors) {
    if (t.name.rfind(kPrefix + "layers.0.", 0) != 0) continue;
    w.add(t.name.substr(kPrefix.size()), t.dtype, t.shape, t.bytes);
  }
  return w;
}

MtpLayerConfig config_of(const Qwen3_5MoeConfig& c, const std::string& mode, uint32_t group, uint32_t bits) {
  MtpLayerConfig out;
  out.quant_mode = mode;
  out.group_size = group;
  out.bits = bits;
  out.num_attention_heads = static_cast<uint32_t>(c.num_attention_heads);
  out.num_key_value_heads = static_cast<uint32_t>(c.num_key_value_heads);
  out.head_dim = static_cast<uint32_t>(c.head_dim);
  out.rotary_dim = static_cast<uint32_t>(c.rotary_dim);
  out.num_experts = static_cast<uint32_t>(c.num_experts);
  out.num_experts_per_tok = static_cast<uint32_t>(c.num_experts_per_tok);
  out.rope_theta = c.rope_theta;
  out.rms_norm_eps = c.rms_norm_eps;
  out.norm_topk_prob = c.norm_topk_prob;
  return out;
}

Result<DecoderLayer> load_sidecar(const std::filesystem::path& dir, const MtpLayerConfig& config) {
  const loader::ShardSet shards = TRY(loader::ShardSet::open_dir(dir));
  return MtpLayer::load(shards, "layers.0", config);
}

std::vector<float> forward(const DecoderLayer& layer, const mlx::Array& x) {
  auto caches = create_layer_caches(1, kv_quant::KvQuant(kv_quant::KvQuant::Kind::None), 64, 0).value();
  auto out = layer.forward(x, 0, &caches[0], nullptr, nullptr, kCpu);
  EXPECT_TRUE(out.ok()) << out.error().display();
  return out.ok() ? host_floats(*out) : std::vector<float>();
}

// As stored, in the sidecar's quantization: the layer computes what the main model's layer 0
// computes, dense, affine with biases, or microscaled without them.
TEST(Qwen3_5MoeMtpLayer, ComputesTheMainModelsLayer) {
  struct Case {
    const char* name;
    std::optional<testkit::AffineSettings> quant;
    const char* mode;
  };
  const std::vector<Case> cases = {{"dense", std::nullopt, "affine"},
                                   {"affine with biases", testkit::AffineSettings{4, 32}, "affine"},
                                   {"mxfp4 without biases", testkit::AffineSettings{4, 32, "mxfp4"}, "mxfp4"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    const auto folder = testkit::write_model_folder(tmp.path() / "main", one_layer(c.quant));
    auto main = load_from_path(folder.dir);
    ASSERT_TRUE(main.ok()) << main.error().display();
    sidecar_shard(folder).write(tmp.path() / "mtp" / "model.safetensors");
    const MtpLayerConfig config = config_of(main->config, c.mode, 32, 4);
    auto layer = load_sidecar(tmp.path() / "mtp", config);
    ASSERT_TRUE(layer.ok()) << layer.error().display();

    const auto& attn = std::get<AttnBlock>(layer->mixer);
    EXPECT_TRUE(std::holds_alternative<SparseMoeBlock>(layer->mlp));
    EXPECT_EQ(attn.q_proj.is_quantized(), c.quant.has_value());
    if (c.quant) {
      const auto& q = std::get<Linear::Quantized>(attn.q_proj.kind);
      EXPECT_EQ(q.mode, layers::quant_mode_from(c.mode));
      EXPECT_EQ(q.biases.has_value(), std::string(c.mode) == "affine");
    }
    auto x = main->embed_token_ids(std::vector<uint32_t>{3, 99, 250, 7, 41}, kCpu);
    ASSERT_TRUE(x.ok());
    logit_checks::expect_close(forward(*layer, *x), forward(main->layers[0], *x), 1e-5f);
  }
}

// A projection with biases cannot be microscaled: the sidecar's mxfp4 setting is refused for it.
// A layer with a dense MLP has no router to read.
TEST(Qwen3_5MoeMtpLayer, RefusesWhatItCannotBuild) {
  testkit::TempDir tmp;
  const auto affine = testkit::write_model_folder(tmp.path() / "affine", one_layer(testkit::AffineSettings{4, 32}));
  sidecar_shard(affine).write(tmp.path() / "affine-mtp" / "model.safetensors");
  auto main = load_from_path(affine.dir);
  ASSERT_TRUE(main.ok());
  EXPECT_EQ(load_sidecar(tmp.path() / "affine-mtp", config_of(main->config, "mxfp4", 32, 4)).error().display(),
            "loader: config quant mode 'mxfp4' for 'layers.0.self_attn.q_proj' contradicts the .biases sibling: "
            "affine biases cannot decode under mxfp4");

  const auto dense = testkit::write_model_folder(tmp.path() / "dense", one_layer(std::nullopt, 0));
  sidecar_shard(dense).write(tmp.path() / "dense-mtp" / "model.safetensors");
  EXPECT_EQ(load_sidecar(tmp.path() / "dense-mtp", config_of(main->config, "affine", 32, 4)).error().display(),
            "model: MtpLayer: tensor 'layers.0.mlp.gate.weight' not found");
}

// Shards are searched in the set's order: a tensor in two shards comes from the first. A header
// that does not parse fails a search that reaches it, while the scan for optional siblings
// passes over it.
TEST(Qwen3_5MoeMtpLayer, ShardOrderAndUnreadableHeaders) {
  testkit::TempDir tmp;
  const auto folder = testkit::write_model_folder(tmp.path() / "main", one_layer(testkit::AffineSettings{4, 32}));
  auto main = load_from_path(folder.dir);
  ASSERT_TRUE(main.ok());
  const MtpLayerConfig config = config_of(main->config, "affine", 32, 4);
  const std::string corrupt = testkit::raw_safetensors("{not json", "");

  // "a" is searched before "b": its q_norm weight wins.
  const auto dir = tmp.path() / "ordered";
  sidecar_shard(folder).write(dir / "b.safetensors");
  testkit::SafetensorsWriter first;
  const std::vector<uint16_t> twos(16, 0x4000);  // bf16 2.0
  first.add("layers.0.self_attn.q_norm.weight", "BF16", {16}, testkit::bytes_of(twos));
  first.write(dir / "a.safetensors");
  auto layer = load_sidecar(dir, config);
  ASSERT_TRUE(layer.ok()) << layer.error().display();
  const auto norm = host_floats(*std::get<AttnBlock>(layer->mixer).q_norm.weight);
  EXPECT_EQ(norm, std::vector<float>(16, 2.0f));

  // A corrupt shard after the one that holds everything: every search stops before it, and the
  // sibling scans pass over it.
  testkit::write_bytes(dir / "c.safetensors", corrupt);
  EXPECT_TRUE(load_sidecar(dir, config).ok());

  // The same shard searched first fails the first search.
  const auto bad_first = tmp.path() / "bad-first";
  testkit::write_bytes(bad_first / "a.safetensors", corrupt);
  sidecar_shard(folder).write(bad_first / "b.safetensors");
  const auto refused = load_sidecar(bad_first, config);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "model: MtpLayer: safetensors: cannot parse safetensors header in a.safetensors: "
                                      "invalid header JSON: expected value at line 1 column 3");
}

}  // namespace
