// Filling the talker and code predictor records from the quantized talker checkpoint.

#include <cmath>

#include "tessel/audio/tts_model.h"

namespace tessel::audio::tts {
namespace {

// The count sizes two vectors of the predictor, its embeddings and its output heads, whose tensors
// are numbered 0 to 14.
constexpr size_t kPredictorGroups = 15;  // code groups after the first; fixed by the checkpoint layout
constexpr const char* kPredictor = "talker.code_predictor";

// The epsilon comes from the config, not the checkpoint. The name is the full tensor name ending
// in ".weight", unlike the bare prefix that load_quant_linear takes.
TtsResult<RmsNormLayer> load_norm(const Checkpoint& checkpoint, const std::string& name, float eps) {
  return RmsNormLayer{TRY(checkpoint.load_tensor(name)), eps};
}

TtsResult<Embedding> load_embedding(const Checkpoint& checkpoint, const std::string& name) {
  return Embedding{TRY(checkpoint.load_tensor(name))};
}

// Head counts that attention can divide without a remainder or a zero.
TtsResult<void> check_heads(uint64_t heads, uint64_t kv_heads, uint64_t head_dim) {
  // Zero is refused first because the next line takes a remainder by this number.
  if (kv_heads == 0) return common::fail(TtsError::model_load("num_key_value_heads must not be 0"));
  // Zero heads need their own test, since 0 % kv_heads is 0 and would pass as a multiple. 16 over
  // 8 passes, with two query heads to each key/value head; 6 over 4 leaves 2 and is refused.
  if (heads == 0 || heads % kv_heads != 0)
    return common::fail(TtsError::model_load("num_attention_heads " + std::to_string(heads) +
                                             " is not a positive multiple of num_key_value_heads " +
                                             std::to_string(kv_heads)));
  // Rotary embedding turns the channels of a head in pairs, so an odd width cannot work.
  if (head_dim == 0 || head_dim % 2 != 0)
    return common::fail(TtsError::model_load("head_dim " + std::to_string(head_dim) + " must be even and positive"));
  // This must run before talker_layer_shape narrows the counts to uint32_t; 2^32 + 16 heads would
  // otherwise be cut to 16.
  if (heads > UINT32_MAX || kv_heads > UINT32_MAX || head_dim > UINT32_MAX)
    return common::fail(TtsError::model_load("attention sizes exceed 32 bits"));
  return {};
}

}  // namespace

TtsResult<LayerShape> talker_layer_shape(const TalkerConfig& config) {
  TRY(check_heads(config.num_attention_heads, config.num_key_value_heads, config.head_dim));
  return LayerShape{uint32_t(config.num_attention_heads), uint32_t(config.num_key_value_heads),
                    uint32_t(config.head_dim), config.rope_theta, config.rms_norm_eps};
}

// The head layout, 16 query and 8 key/value heads of 128 channels, is fixed here, and the config
// supplies only rope_theta and the norm epsilon. The constants already meet the rules of
// check_heads, so there is no failure to return.
LayerShape predictor_layer_shape(const TalkerConfig& config) {
  return LayerShape{16, 8, 128, config.rope_theta, config.rms_norm_eps};
}

TtsResult<SuppressWindow> talker_window(const TalkerConfig& config) {
  // The lower bound keeps the unsigned subtraction below from wrapping, and the upper one keeps
  // its cast to int32_t exact. A vocab_size of 3072 puts the start of the window at 2048.
  if (config.vocab_size <= 1024 || config.vocab_size > uint64_t(INT32_MAX))
    return common::fail(TtsError::model_load("vocab_size " + std::to_string(config.vocab_size) +
                                             " must be above 1024 and fit 31 bits"));
  return SuppressWindow{int32_t(config.vocab_size - 1024), int32_t(config.codec_eos_token_id)};
}

// The scales and biases belong to the affine quantization, where a weight is about scale * q +
// bias for its group, and they must be present. The singular ".bias" is the layer's own additive
// term and stays empty when the index does not list it.
TtsResult<Linear> load_quant_linear(const Checkpoint& checkpoint, const std::string& prefix) {
  Linear linear;
  linear.weight = TRY(checkpoint.load_tensor(prefix + ".weight"));
  linear.scales = TRY(checkpoint.load_tensor(prefix + ".scales"));
  linear.biases = TRY(checkpoint.load_tensor(prefix + ".biases"));
  linear.bias = TRY(checkpoint.load_optional(prefix + ".bias"));
  return linear;
}

// Serves both the talker and the predictor stacks, which differ only in prefix and shape. The
// first tensor that fails to load returns its error, and the partly filled layer is dropped.
TtsResult<TalkerLayer> load_talker_layer(const Checkpoint& checkpoint, const std::string& prefix,
                                         const LayerShape& shape) {
  TalkerLayer layer;
  TalkerAttn& attn = layer.self_attn;
  attn.q_proj = TRY(load_quant_linear(checkpoint, prefix + ".self_attn.q_proj"));
  attn.k_proj = TRY(load_quant_linear(checkpoint, prefix + ".self_attn.k_proj"));
  attn.v_proj = TRY(load_quant_linear(checkpoint, prefix + ".self_attn.v_proj"));
  attn.o_proj = TRY(load_quant_linear(checkpoint, prefix + ".self_attn.o_proj"));
  attn.q_norm = TRY(load_norm(checkpoint, prefix + ".self_attn.q_norm.weight", shape.rms_norm_eps));
  attn.k_norm = TRY(load_norm(checkpoint, prefix + ".self_attn.k_norm.weight", shape.rms_norm_eps));
  layer.mlp.gate_proj = TRY(load_quant_linear(checkpoint, prefix + ".mlp.gate_proj"));
  layer.mlp.up_proj = TRY(load_quant_linear(checkpoint, prefix + ".mlp.up_proj"));
  layer.mlp.down_proj = TRY(load_quant_linear(checkpoint, prefix + ".mlp.down_proj"));
  layer.input_layernorm = TRY(load_norm(checkpoint, prefix + ".input_layernorm.weight", shape.rms_norm_eps));
  layer.post_attention_layernorm =
      TRY(load_norm(checkpoint, prefix + ".post_attention_layernorm.weight", shape.rms_norm_eps));
  attn.n_heads = shape.n_heads;
  attn.n_kv_heads = shape.n_kv_heads;
  attn.head_dim = shape.head_dim;
  // The usual 1 / sqrt(head_dim) of scaled dot-product attention: a head_dim of 128 gives about
  // 0.088.
  attn.scale = std::pow(float(shape.head_dim), -0.5f);
  attn.rope_theta = shape.rope_theta;
  return layer;
}

TtsResult<TalkerModel> load_talker(const Checkpoint& checkpoint, const TalkerConfig& config) {
  const LayerShape talker_shape = TRY(talker_layer_shape(config));
  // The window itself is dropped; the call is made for its check, so a bad vocab_size fails before
  // any tensor is read.
  TRY(talker_window(config));
  const float eps = config.rms_norm_eps;
  TalkerModel talker;
  talker.text_embedding = TRY(load_embedding(checkpoint, "talker.model.text_embedding.weight"));
  talker.codec_embedding = TRY(load_embedding(checkpoint, "talker.model.codec_embedding.weight"));
  talker.text_projection_fc1 = TRY(load_quant_linear(checkpoint, "talker.text_projection.linear_fc1"));
  talker.text_projection_fc2 = TRY(load_quant_linear(checkpoint, "talker.text_projection.linear_fc2"));
  for (uint64_t i = 0; i < config.num_hidden_layers; ++i)
    talker.layers.push_back(TRY(load_talker_layer(checkpoint, "talker.model.layers." + std::to_string(i), talker_shape)));
  talker.norm = TRY(load_norm(checkpoint, "talker.model.norm.weight", eps));
  talker.codec_head = TRY(load_quant_linear(checkpoint, "talker.codec_head"));

  CodePredictor& predictor = talker.code_predictor;
  const std::string p = kPredictor;
  // The heads loaded at the end follow the same numbering, so entry i of both vectors belongs to
  // the same code group as long as both are filled in this order.
  for (size_t i = 0; i < kPredictorGroups; ++i)
    predictor.codec_embeddings.push_back(
        TRY(load_embedding(checkpoint, p + ".model.codec_embedding." + std::to_string(i) + ".weight")));
  predictor.small_to_mtp_projection = TRY(load_quant_linear(checkpoint, p + ".small_to_mtp_projection"));
  const LayerShape predictor_shape = predictor_layer_shape(config);
  for (uint64_t i = 0; i < config.code_predictor_num_hidden_layers; ++i)
    predictor.layers.push_back(
        TRY(load_talker_layer(checkpoint, p + ".model.layers." + std::to_string(i), predictor_shape)));
  predictor.norm = TRY(load_norm(checkpoint, p + ".model.norm.weight", eps));
  for (size_t i = 0; i < kPredictorGroups; ++i)
    predictor.lm_heads.push_back(TRY(load_quant_linear(checkpoint, p + ".lm_head." + std::to_string(i))));
  return talker;
}

}  // namespace tessel::audio::tts
