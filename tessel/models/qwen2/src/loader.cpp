/*
 * Turns a model folder into a ready Qwen2Text. load_from_path reads the config, opens the shards,
 * then loads the token table, the final norm, the optional separate head and the decoder layers in
 * order, returning the first error it meets. Whether a matrix is dense or quantized is decided per
 * tensor, by a ".scales" tensor beside its weight. Llama and SmolLM3 checkpoints go through the
 * same path, after checks that refuse options this decoder has no place for.
 */
#include <cmath>
#include <cstring>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/loader/shards.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/load_util/load_util.h"
#include "tessel/models/load_util/config_keys.h"
#include "tessel/models/layers/quant.h"
#include "tessel/models/load_util/decoder_weights.h"
#include "tessel/models/qwen2/model.h"
#include "tessel/models/text_generation/snapshot.h"

namespace tessel::models::qwen2 {
namespace {

constexpr const char* kTarget = "tessel_models::qwen2::loader";

// Tensors are found by scanning every shard's header, whatever the index says.
class ShardLookup {
 public:
  explicit ShardLookup(const loader::ShardSet& shards) : weights_(shards, nullptr) {}

  // False covers a failed lookup as well as a missing tensor. The callers use it for optional
  // tensors and to choose between names, and load what they require through load_array.
  bool has_tensor(const std::string& name) {
    auto found = weights_.has(name);
    return found.ok() && *found;
  }

  // A missing tensor is an error that names it, so a caller with an optional tensor has to ask
  // has_tensor first.
  Result<mlx::Array> load_array(const std::string& name) {
    auto mapped = TRY(weights_.scan_raw(name));
    if (!mapped) return common::fail(Error::loader("tensor '" + name + "' not found in any shard"));
    return weights_.copied(*mapped);
  }

 private:
  Weights weights_;
};

// The matrix under the model-wide settings or the folder's override for its stem.
Result<Linear> quantized(ShardLookup& st, const Qwen2Config& config, const std::string& stem, mlx::Array weight) {
  // The scales are required, while the biases may be absent; whether they are there is also an
  // input to resolving the parameters below.
  mlx::Array scales = TRY(st.load_array(stem + ".scales"));
  std::optional<mlx::Array> biases;
  if (st.has_tensor(stem + ".biases")) biases = TRY(st.load_array(stem + ".biases"));
  const layers::QuantParams params =
      TRY(layers::resolve_quant(stem, biases.has_value(), config.quant, config.quant_overrides));
  layers::QuantizedMatrix m;
  m.mode = layers::quant_mode_from(params.mode);
  m.group_size = params.group_size;
  m.bits = params.bits;
  m.weight = std::move(weight);
  m.scales = std::move(scales);
  m.biases = std::move(biases);
  return Linear::quantized(std::move(m));
}

// For the stem "model.layers.0.self_attn.q_proj" this reads "….q_proj.weight" and then looks for
// "….q_proj.scales". The weight comes first, so a stem without one fails here whether or not it is
// quantized.
Result<Linear> load_projection(ShardLookup& st, const Qwen2Config& config, const std::string& stem) {
  mlx::Array weight = TRY(st.load_array(stem + ".weight"));
  if (!st.has_tensor(stem + ".scales")) return Linear::dense(std::move(weight));
  return quantized(st, config, stem, std::move(weight));
}

// The token table and the separate head test for scales before reading the weight.
Result<Linear> load_table(ShardLookup& st, const Qwen2Config& config, const std::string& stem) {
  if (!st.has_tensor(stem + ".scales")) return Linear::dense(TRY(st.load_array(stem + ".weight")));
  return quantized(st, config, stem, TRY(st.load_array(stem + ".weight")));
}

Result<layers::RmsNorm> load_norm(ShardLookup& st, float eps, const std::string& stem) {
  return layers::RmsNorm{TRY(st.load_array(stem + ".weight")), eps};
}

// No bias tensor gives an empty optional, not an error; a bias that is present but cannot be read
// still fails the load.
Result<std::optional<mlx::Array>> load_bias(ShardLookup& st, const std::string& stem) {
  if (!st.has_tensor(stem + ".bias")) return std::optional<mlx::Array>();
  return std::optional<mlx::Array>(TRY(st.load_array(stem + ".bias")));
}

// Whether every element of a is zero (either sign): adding it changes no value.
Result<bool> all_zero(const mlx::Array& a) {
  // Converting to F32 first means one four-byte test serves whatever type the checkpoint stores.
  // An empty array has no bytes to visit and counts as zero.
  const std::vector<uint8_t> bytes = TRY(TRY(a.astype(mlx::Dtype::F32, mlx::Device::Cpu)).to_bytes());
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    uint32_t bits;
    // memcpy reads the bits without relying on the alignment of the byte buffer or breaking the
    // aliasing rules.
    std::memcpy(&bits, bytes.data() + i, 4);
    // The mask drops the sign bit, so -0.0 (0x80000000) counts as zero, while a NaN has other bits
    // set and counts as a value.
    if ((bits & 0x7fffffffu) != 0) return false;
  }
  return true;
}

// q, k and v as one projection with their biases side by side, the biases left out when none
// has a value other than zero (checkpoints converted from Llama carry zero biases). Projections
// whose biases cannot stand side by side (one missing, or of another type, each of which would
// change how its output is promoted) stay apart.
Result<void> stack_qkv(Attention& attn) {
  attn.qkv = TRY(layers::stack_rows({&attn.q_proj, &attn.k_proj, &attn.v_proj}));
  // An empty result means the three matrices could not be joined; they are then left as separate
  // projections with their own biases.
  if (!attn.qkv) return {};
  bool any = false;
  // A missing bias is passed over here. With q and v all zero and k missing, `any` stays false and
  // the stacked projection is kept without a bias; with a value in q and k missing, the stack is
  // given up below.
  for (const auto* bias : {&attn.q_bias, &attn.k_bias, &attn.v_bias})
    if (*bias && !TRY(all_zero(**bias))) any = true;
  if (!any) return {};
  if (!attn.q_bias || !attn.k_bias || !attn.v_bias || attn.q_bias->dtype() != attn.k_bias->dtype() ||
      attn.q_bias->dtype() != attn.v_bias->dtype()) {
    // The stacked matrix is already in place by now, so it has to be taken back: without the
    // joined bias it would give other results than the separate projections.
    attn.qkv.reset();
    return {};
  }
  // Joined along axis 0 in the same q, k, v order as the rows above, so each bias value meets its
  // own output. Widths of 512, 128 and 128 give one bias of 768.
  attn.qkv_bias =
      TRY(mlx::ops::arith::concatenate({&*attn.q_bias, &*attn.k_bias, &*attn.v_bias}, 0, mlx::Device::Cpu));
  return {};
}

// A Llama checkpoint runs as this decoder only without the options it has no place for; `word`
// ("llama", "smollm3") names the checkpoint's kind in the refusal.
Result<void> check_llama_options(const loader::ModelConfig& config, const std::string& word) {
  using namespace config_keys;
  auto refuse = [&](const std::string& why) { return common::fail(Error::config(word + ": " + why)); };
  if (bool_or(config, "attention_bias", false) || bool_or(config, "mlp_bias", false))
    return refuse("attention or MLP biases are not supported");
  if (const loader::Json* scaling = config.extra("rope_scaling"); scaling != nullptr && !scaling->is_null())
    return refuse("scaled rotary positions (rope_scaling) are not supported");
  // A config without hidden_act passes; one that is set has to be exactly the string "silu".
  if (const loader::Json* act = config.extra("hidden_act"); act != nullptr && !(act->is_string() && *act == "silu"))
    return refuse("hidden_act must be silu");
  const auto hidden = optional_count(config, "hidden_size");
  const auto heads = optional_count(config, "num_attention_heads");
  const auto head_dim = optional_count(config, "head_dim");
  // from_model_config derives the head size by this same division, so a differing explicit value
  // has to be refused here: 2048 / 32 gives 64, and a head_dim of 128 would not fit. Zero heads
  // skip the test, which avoids dividing by zero, and are refused later in from_model_config.
  if (head_dim && hidden && heads && *heads != 0 && *head_dim != *hidden / *heads)
    return refuse("head_dim must be hidden_size / num_attention_heads");
  return {};
}

// SmolLM3's layers: which of them rotate their queries and keys ("no_rope_layers": 1 rotates,
// 0 does not; without the list every no_rope_layer_interval-th layer does not), all attending
// over the whole context (a sliding window is refused).
Result<std::vector<bool>> smollm3_rope_layers(const loader::ModelConfig& config, uint64_t layers) {
  using namespace config_keys;
  auto refuse = [](const std::string& why) { return common::fail(Error::config("smollm3: " + why)); };
  if (bool_or(config, "use_sliding_window", false)) return refuse("sliding-window attention is not supported");
  if (const loader::Json* types = config.extra("layer_types"); types != nullptr && !types->is_null()) {
    if (!types->is_array()) return refuse("layer_types must be a list");
    // One entry of another kind is enough to refuse the model, even if the rest are full
    // attention.
    for (const loader::Json& type : *types)
      if (!(type.is_string() && type == "full_attention"))
        return refuse("layer_types other than full_attention are not supported");
  }
  std::vector<bool> rope(layers, true);
  const loader::Json* list = config.extra("no_rope_layers");
  if (list == nullptr || list->is_null()) {
    const uint64_t interval = optional_count(config, "no_rope_layer_interval").value_or(4);
    // Must come before the loop, which takes a remainder by the interval.
    if (interval == 0) return refuse("no_rope_layer_interval must be positive");
    // Counts layers from 1: with the default interval of 4, layers 0, 1 and 2 rotate, layer 3 does
    // not, and the next without rotation is layer 7.
    for (uint64_t i = 0; i < layers; ++i) rope[i] = (i + 1) % interval != 0;
    return rope;
  }
  // The length has to match exactly, since the loop below indexes the list by layer number.
  if (!list->is_array() || list->size() != layers)
    return refuse("no_rope_layers must list one 0 or 1 per layer (" + std::to_string(layers) + ")");
  for (uint64_t i = 0; i < layers; ++i) {
    const auto flag = count_of(&(*list)[i]);
    // Catches entries that are no count at all as well as numbers above 1.
    if (!flag || *flag > 1) return refuse("no_rope_layers must list one 0 or 1 per layer (" + std::to_string(layers) + ")");
    rope[i] = *flag == 1;
  }
  return rope;
}

}  // namespace

// The option checks run before the basics are read, so an unsupported checkpoint is refused first.
// The rotation list is built after them because it needs num_hidden_layers. An empty architecture
// list gives an empty name, which matches neither kind and skips both.
Result<Qwen2Config> Qwen2Config::from_model_config(const loader::ModelConfig& config) {
  using namespace config_keys;
  Qwen2Config c;
  const std::string architecture = config.architectures.empty() ? std::string() : config.architectures.front();
  if (architecture == "LlamaForCausalLM") TRY_VOID(check_llama_options(config, "llama"));
  if (architecture == "SmolLM3ForCausalLM") TRY_VOID(check_llama_options(config, "smollm3"));
  TRY_VOID(read_decoder_basics(config, "qwen2", c));
  if (architecture == "SmolLM3ForCausalLM") c.rope_layers = TRY(smollm3_rope_layers(config, c.num_hidden_layers));
  c.quant = model_wide_quant(config);
  c.quant_overrides = config_keys::quant_overrides(config);
  // The order matters: the test for zero heads guards the division after it. Integer division
  // gives 0 when there are more heads than hidden units, as in 4 / 8, so that case is refused too.
  if (c.num_attention_heads == 0 || c.num_key_value_heads == 0 || c.hidden_size / c.num_attention_heads == 0) {
    return common::fail(Error::config(
        "qwen2: head size cannot be derived: num_attention_heads and num_key_value_heads must be positive and "
        "at most hidden_size"));
  }
  c.head_dim = c.hidden_size / c.num_attention_heads;
  // A value that is missing or does not fit in 32 bits leaves the field at its default instead of
  // being truncated.
  if (auto mpe = optional_count(config, "max_position_embeddings"); mpe && *mpe <= UINT32_MAX) {
    c.max_position_embeddings = static_cast<uint32_t>(*mpe);
  }
  return c;
}

Result<Qwen2Text> load_from_path(const std::filesystem::path& model_dir) {
  const loader::ModelConfig model_config = TRY(loader::load_config(model_dir));
  Qwen2Config config = TRY(Qwen2Config::from_model_config(model_config));
  common::log(common::LogLevel::Info, kTarget, "Qwen2: loading model",
              {{"num_hidden_layers", std::to_string(config.num_hidden_layers)},
               {"hidden_size", std::to_string(config.hidden_size)},
               {"vocab_size", std::to_string(config.vocab_size)},
               {"quant_bits", std::to_string(config.quant.bits)},
               {"quant_group_size", std::to_string(config.quant.group_size)}});
  const loader::ShardIndex index = TRY(loader::load_shard_index(model_dir));
  const loader::ShardSet shards = TRY(loader::ShardSet::open(model_dir, index));
  ShardLookup st(shards);

  Linear embed = TRY(load_table(st, config, "model.embed_tokens"));
  layers::Embedding embed_tokens = embedding_from_table(std::move(embed));
  layers::RmsNorm norm = TRY(load_norm(st, config.rms_norm_eps, "model.norm"));
  std::optional<Linear> lm_head;
  // With tied embeddings lm_head stays empty, and the token table serves as the head.
  if (config.tie_word_embeddings) {
    common::log(common::LogLevel::Info, kTarget, "Qwen2: tie_word_embeddings=true, using embed_tokens as lm_head");
  } else {
    // Two names are accepted for the head. If neither exists, the second is tried anyway and
    // load_table returns the error for the missing tensor.
    const std::string base = st.has_tensor("lm_head.weight") ? "lm_head" : "model.lm_head";
    common::log(common::LogLevel::Info, kTarget, "Qwen2: loading separate lm_head", {{"base", base}});
    lm_head = TRY(load_table(st, config, base));
  }
  const auto head_dim = static_cast<int32_t>(config.head_dim);
  // One over the square root of the head size, the usual attention scale: 64 gives 0.125.
  const float scale = std::pow(static_cast<float>(head_dim), -0.5f);

  std::vector<DecoderLayer> layer_list;
  layer_list.reserve(config.num_hidden_layers);
  for (uint64_t i = 0; i < config.num_hidden_layers; ++i) {
    const std::string l = "model.layers." + std::to_string(i);
    const std::string a = l + ".self_attn";
    Attention attn;
    attn.q_proj = TRY(load_projection(st, config, a + ".q_proj"));
    attn.k_proj = TRY(load_projection(st, config, a + ".k_proj"));
    attn.v_proj = TRY(load_projection(st, config, a + ".v_proj"));
    attn.o_proj = TRY(load_projection(st, config, a + ".o_proj"));
    attn.q_bias = TRY(load_bias(st, a + ".q_proj"));
    attn.k_bias = TRY(load_bias(st, a + ".k_proj"));
    attn.v_bias = TRY(load_bias(st, a + ".v_proj"));
    set_attention_shape(attn, config, head_dim, scale);
    // The emptiness test comes first, so an empty list sets the flag on each layer and is never
    // indexed.
    attn.rope = config.rope_layers.empty() || config.rope_layers[i];
    // Needs the three projections and their biases in place, so it follows the loads above.
    TRY_VOID(stack_qkv(attn));
    layers::Mlp mlp = TRY(load_swiglu_mlp(
        [&](const std::string& stem) { return load_projection(st, config, stem); }, l));
    layers::RmsNorm in_norm = TRY(load_norm(st, config.rms_norm_eps, l + ".input_layernorm"));
    layers::RmsNorm post_norm = TRY(load_norm(st, config.rms_norm_eps, l + ".post_attention_layernorm"));
    COMMON_LOG(common::LogLevel::Debug, "tessel_models::qwen2::loader", "qwen2: loaded layer",
               {{"layer", std::to_string(i)}});
    layer_list.push_back(DecoderLayer{std::move(attn), std::move(mlp), std::move(in_norm), std::move(post_norm)});
  }
  common::log(common::LogLevel::Info, kTarget, "Qwen2: all layers loaded",
              {{"total_layers", std::to_string(layer_list.size())}});
  // config is moved from here, so everything that reads it, such as the norm epsilon and the
  // per-layer settings, has to come earlier.
  Qwen2Text model{std::move(embed_tokens), std::move(lm_head), std::move(layer_list), std::move(norm),
                   std::move(config), weights_signature(model_dir)};
  return model;
}

}  // namespace tessel::models::qwen2
