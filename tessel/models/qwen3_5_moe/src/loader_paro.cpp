// The rotation-quantized (ParoQuant) checkpoint: rotated 4-bit linears where ".pairs" exists,
// F16 dense ones elsewhere, norms shifted to 1 + w, the embedding and head re-quantized to 4-bit
// affine. Small tensors are read by their stored element type.

#include <cstring>

#include "common/half.h"
#include "common/log.h"
#include "tessel/loader/safetensors.h"
#include "tessel/loader/shards.h"
#include "tessel/models/load_util/config_keys.h"
#include "tessel/models/load_util/decoder_weights.h"
#include "tessel/models/load_util/load_util.h"
#include "tessel/models/load_util/paro_parts.h"
#include "tessel/models/qwen3_5_moe/loader.h"
#include "tessel/models/text_generation/snapshot.h"

#include "loader_parts.h"

namespace tessel::models::qwen3_5_moe {
namespace {

constexpr const char* kTarget = "tessel_models::qwen3_5_moe::loader";
// Fixed for this kind of checkpoint, so there is no probing for a prefix as in the plain loader.
constexpr const char* kPrefix = "model.language_model";

void info(const std::string& message, std::vector<common::LogField> fields = {}) {
  common::log(common::LogLevel::Info, kTarget, message, std::move(fields));
}

Error unsupported(const std::string& name, loader::StDtype dtype) {
  return Error::loader("load_array '" + name + "': unsupported dtype " + std::string(loader::dtype_name(dtype)));
}

std::vector<int32_t> shape_of(const RawTensor& raw) { return std::vector<int32_t>(raw.shape.begin(), raw.shape.end()); }

// The tensor as an array of its stored element type (F16, BF16, I32, U32 or F32).
Result<mlx::Array> typed_array(Weights& weights, const std::string& name) {
  const RawTensor raw = TRY(weights.raw(name));
  mlx::Dtype dtype;
  switch (raw.dtype) {
    case loader::StDtype::F16: dtype = mlx::Dtype::F16; break;
    case loader::StDtype::BF16: dtype = mlx::Dtype::Bf16; break;
    case loader::StDtype::I32: dtype = mlx::Dtype::I32; break;
    case loader::StDtype::U32: dtype = mlx::Dtype::U32; break;
    case loader::StDtype::F32: dtype = mlx::Dtype::F32; break;
    default: return common::fail(unsupported(name, raw.dtype));
  }
  // The stored bytes go in unchanged; only the element type is translated.
  return mlx::Array::from_bytes(raw.data, shape_of(raw), dtype);
}

// The values of a float tensor (F16, BF16 or F32) as f32, refusing other types and a byte
// length that does not cover the shape.
Result<std::pair<std::vector<float>, std::vector<int32_t>>> float_values(Weights& weights, const std::string& name) {
  const RawTensor raw = TRY(weights.raw(name));
  size_t width = 0;
  switch (raw.dtype) {
    case loader::StDtype::F16:
    case loader::StDtype::BF16: width = 2; break;
    case loader::StDtype::F32: width = 4; break;
    default: return common::fail(unsupported(name, raw.dtype));
  }
  // The product starts at 1, so a scalar with an empty shape counts as one value.
  size_t count = 1;
  for (uint64_t d : raw.shape) count *= d;
  // The loop below reads count * width bytes, so the length must match exactly: an F16 tensor of
  // shape [2, 3] needs 12 bytes.
  if (raw.data.size() != count * width) {
    return common::fail(Error::loader("load_array '" + name + "': " + std::to_string(raw.data.size()) +
                                      " bytes do not hold " + std::to_string(count) + " " +
                                      std::string(loader::dtype_name(raw.dtype)) + " values"));
  }
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i) {
    // The data is a plain byte buffer with no alignment promised for wider types, hence the memcpy
    // instead of a cast pointer.
    const uint8_t* at = raw.data.data() + i * width;
    if (width == 4) {
      std::memcpy(&values[i], at, 4);
      continue;
    }
    uint16_t bits;
    std::memcpy(&bits, at, 2);
    // F16 and BF16 are both two bytes wide but divide the bits differently between exponent and
    // fraction, so the stored type has to choose the conversion.
    values[i] = raw.dtype == loader::StDtype::F16 ? common::f16_to_f32(bits) : common::bf16_to_f32(bits);
  }
  return std::pair(std::move(values), shape_of(raw));
}

// The shape must describe exactly values.size() elements; the callers here pass on the pair from
// float_values, which has checked that.
Result<mlx::Array> f16_array(const std::vector<float>& values, const std::vector<int32_t>& shape) {
  std::vector<uint16_t> halves(values.size());
  for (size_t i = 0; i < values.size(); ++i) halves[i] = common::f32_to_f16(values[i]);
  return mlx::Array::from_bytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(halves.data()), halves.size() * 2), shape,
      mlx::Dtype::F16);
}

// Assembles modules for the rotated checkpoint, choosing between rotated and dense storage tensor
// by tensor. It refers to the caller's weights and configuration, so both must stay in place until
// the last layer is loaded.
class ParoLoader {
 public:
  ParoLoader(Weights& weights, const Qwen3_5MoeConfig& config, uint32_t group_size)
      : weights_(weights), config_(config), group_size_(group_size) {}

  // A dense linear in F16, from whichever float type it is stored in.
  Result<Linear> dense_f16(const std::string& prefix) {
    auto [values, shape] = TRY(float_values(weights_, prefix + ".weight"));
    return Linear::dense(TRY(f16_array(values, shape)));
  }

  // The choice is made for each prefix separately, so rotated and dense linears may sit side by
  // side in one layer.
  Result<Linear> paro_or_dense(const std::string& prefix) {
    if (TRY(weights_.has(prefix + ".pairs"))) return load_paro_parts(weights_, prefix, group_size_);
    return dense_f16(prefix);
  }

  // The checkpoint stores w of a norm used as 1 + w: kept as F16 of 1 + w.
  Result<layers::RmsNorm> shifted_norm(const std::string& prefix) {
    auto [values, shape] = TRY(float_values(weights_, prefix + ".weight"));
    // The addition is done in f32, before the narrowing to F16: a stored 0 becomes a scale of 1
    // and a stored -0.25 becomes 0.75.
    for (float& v : values) v += 1.0f;
    return layers::RmsNorm{TRY(f16_array(values, shape)), config_.rms_norm_eps};
  }

  Result<GatedDeltaNet> gated_delta(const std::string& x) {
    GatedDeltaNet net = TRY(gated_delta_constants(config_, TRY(typed_array(weights_, x + ".A_log")),
                                                  TRY(typed_array(weights_, x + ".dt_bias"))));
    net.in_proj_qkv = TRY(paro_or_dense(x + ".in_proj_qkv"));
    net.in_proj_z = TRY(paro_or_dense(x + ".in_proj_z"));
    // This projection and the next are always read as dense; no ".pairs" tensor is looked for.
    net.in_proj_b = TRY(dense_f16(x + ".in_proj_b"));
    net.in_proj_a = TRY(dense_f16(x + ".in_proj_a"));
    mlx::Array conv = TRY(typed_array(weights_, x + ".conv1d.weight"));
    // [channels, 1, kernel] is the other layout of the same weight.
    const auto s = conv.shape();
    // The forward pass takes the kernel size from axis 1, so the kernel must sit there. A shape of
    // [C, 1, 4] has 1 < 4 and becomes [C, 4, 1], while [C, 4, 1] is left alone. Without the swap
    // the kernel would be read as 1 and the cache would keep no earlier rows.
    if (s.size() == 3 && s[1] < s[2]) conv = TRY(conv.transpose({0, 2, 1}, mlx::Device::Cpu));
    net.conv1d_weight = std::move(conv);
    // Used as stored, without the 1 + w shift that shifted_norm applies to the layer norms.
    net.norm_weight = TRY(typed_array(weights_, x + ".norm.weight"));
    net.out_proj = TRY(paro_or_dense(x + ".out_proj"));
    // Needs all four input projections in place. Here qkv and z may be rotated while b and a are
    // dense.
    TRY_VOID(net.stack_projections());
    return net;
  }

  Result<DecoderLayer> layer(uint64_t i) {
    auto linear_at = [&](const std::string& stem) { return paro_or_dense(stem); };
    auto norm_at = [&](const std::string& stem) { return shifted_norm(stem); };
    // Every layer gets a dense block without a probe for experts, which is why load_from_path_paro
    // turns away checkpoints that carry them.
    auto dense_mlp = [&](const std::string& m) -> Result<MlpBlock> { return MlpBlock(TRY(load_swiglu(linear_at, m))); };
    return load_layer(
        config_, layer_prefix(kPrefix, i), i,
        [&](const std::string& x) { return load_attention(config_, x, linear_at, norm_at); },
        [&](const std::string& x) { return gated_delta(x); }, dense_mlp, norm_at);
  }

  // A float table re-quantized to 4-bit affine with the checkpoint's group size.
  Result<layers::QuantizedMatrix> int4_table(const std::string& prefix) {
    const auto group = static_cast<int32_t>(group_size_);
    return std::move(TRY(quantize_embedding_int4(weights_, prefix, group))).into_matrix(group);
  }

 private:
  Weights& weights_;
  const Qwen3_5MoeConfig& config_;
  uint32_t group_size_;
};

// The configuration of a dense checkpoint whose text_config may lack the expert keys: on a
// refusal, once more with them filled in.
Result<Qwen3_5MoeConfig> paro_config(const loader::ModelConfig& model_config, const nlohmann::ordered_json& raw) {
  const loader::Json* text = raw.is_object() && raw.contains("text_config") ? &raw["text_config"] : nullptr;
  // Null is passed for the quantization object, so no per-tensor overrides arise on this path.
  auto first = Qwen3_5MoeConfig::from_model_config(model_config, nullptr, text);
  if (first.ok()) return first;
  // A copy is extended, so the raw configuration stays as it was read.
  loader::Json synthesized = text != nullptr && text->is_object() ? *text : loader::Json::object();
  const loader::Json* intermediate = synthesized.contains("intermediate_size") ? &synthesized["intermediate_size"] : nullptr;
  // With an intermediate_size of 8192 both expert sizes below become 8192; the constant applies
  // only when no count can be read.
  const uint64_t expert_size = config_keys::count_of(intermediate).value_or(17408);
  for (const auto& [key, value] : std::initializer_list<std::pair<const char*, loader::Json>>{
           {"num_experts", 1}, {"num_experts_per_tok", 1}, {"moe_intermediate_size", expert_size},
           {"shared_expert_intermediate_size", expert_size}, {"norm_topk_prob", false}}) {
    // Keys already present keep their values, so only gaps are filled.
    if (!synthesized.contains(key)) synthesized[key] = value;
  }
  // If this attempt fails too, its error is the one the caller sees; the first is dropped.
  return Qwen3_5MoeConfig::from_model_config(model_config, nullptr, &synthesized);
}

}  // namespace

Result<Qwen3_5MoeText> load_from_path_paro(const std::filesystem::path& model_dir) {
  const loader::ModelConfig model_config = TRY(loader::load_config(model_dir));
  const nlohmann::ordered_json raw = TRY(read_raw_config(model_dir));
  Qwen3_5MoeConfig config = TRY(paro_config(model_config, raw));
  // Overrides whatever the configuration said, so that the stored config agrees with the dense
  // blocks built below.
  config.num_experts = 0;
  config.num_experts_per_tok = 1;
  // The section itself is mandatory, although each field read from it below has a default.
  if (!model_config.quantization_config) {
    return common::fail(Error::config("PARO loader: missing quantization_config in config.json"));
  }
  const loader::ParoQuantConfig& paro = *model_config.quantization_config;
  // Of the three, only group_size affects the loading here; bits and krot are just logged.
  const uint32_t bits = paro.bits.value_or(4), group_size = paro.group_size.value_or(128), krot = paro.krot.value_or(8);
  info("Qwen3_5 PARO: loading model", {{"num_hidden_layers", std::to_string(config.num_hidden_layers)},
                                       {"hidden_size", std::to_string(config.hidden_size)},
                                       {"paro_bits", std::to_string(bits)},
                                       {"paro_group_size", std::to_string(group_size)},
                                       {"paro_krot", std::to_string(krot)}});

  const loader::ShardIndex index = TRY(loader::load_shard_index(model_dir));
  const loader::ShardSet shards = TRY(loader::ShardSet::open(model_dir, index));
  Weights weights(shards, &index);
  const std::string prefix = kPrefix;
  // Checked before any module is built, so that an expert checkpoint fails early with a clear
  // message. Only layer 0 is probed, for either the expert bank or the shared expert.
  for (const char* expert : {".layers.0.mlp.switch_mlp.gate_proj.weight", ".layers.0.mlp.shared_expert.gate_proj.weight"}) {
    const std::string name = prefix + expert;
    if (TRY(weights.has(name))) {
      return common::fail(Error::loader("PARO loader: checkpoint carries MoE expert tensor '" + name +
                                        "' but the PARO path builds dense MLPs only — a PARO MoE checkpoint is not "
                                        "supported"));
    }
  }
  ParoLoader load(weights, config, group_size);
  Qwen3_5MoeText model;
  // The table is quantized while loading, with the same group size that the rotated linears
  // receive.
  model.embed_tokens = layers::Embedding::quantized(TRY(load.int4_table(prefix + ".embed_tokens")));
  model.final_norm = TRY(load.shifted_norm(prefix + ".norm"));
  if (config.tie_word_embeddings) {
    info("Qwen3_5 PARO: tie_word_embeddings=true, using embed_tokens as lm_head");
  } else {
    std::string base = "lm_head";
    // The top-level name wins when both exist, and it also stays when neither does; the prefixed
    // name is used only if it alone is present.
    if (!TRY(weights.has("lm_head.weight")) && TRY(weights.has(prefix + ".lm_head.weight"))) base = prefix + ".lm_head";
    info("Qwen3_5 PARO: loading lm_head (INT4 quantized to match Python loader)", {{"base", base}});
    model.lm_head = Linear::quantized(TRY(load.int4_table(base)));
  }
  model.layers.reserve(config.num_hidden_layers);
  for (uint64_t i = 0; i < config.num_hidden_layers; ++i) model.layers.push_back(TRY(load.layer(i)));
  // Comes after the layer loop because the loader still refers to this object while layers are
  // being built.
  model.config = std::move(config);
  model.model_id = weights_signature(model_dir);
  return model;
}

}  // namespace tessel::models::qwen3_5_moe
