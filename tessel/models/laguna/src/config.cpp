/*
 * Turns a checkpoint's parsed configuration into a LagunaConfig, or returns an error at the first
 * rule it breaks. from_model_config reads the scalar counts first, then expands the per-layer
 * lists, checks them against those counts, and finishes with the rotary and quantization settings.
 * The order matters: the head_dim fallback divides by the attention head count, and the default
 * lists need the layer count. parse_rope_params and extract_quant report no errors; entries of the
 * wrong kind leave defaults in place.
 */
#include "tessel/models/laguna/config.h"

#include <cmath>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/models/load_util/config_keys.h"

namespace tessel::models::laguna {
namespace {

using config_keys::optional_count;
using config_keys::required_count;

// Null goes in and comes out, so lookups can be nested without a check at each level. The pointer
// refers into the parent object and is valid only while that object lives unchanged.
const loader::Json* member(const loader::Json* object, const char* key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

using config_keys::count_of;

// A number written as a JSON string does not count, so the caller's default applies to it.
std::optional<double> number(const loader::Json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// A per-layer list: the array's entries mapped one by one, or the default list; a given list
// must cover every layer.
template <class T, class Map>
Result<std::vector<T>> per_layer(const loader::ModelConfig& config, const char* key, uint64_t layers,
                                 Map&& map, std::vector<T> fallback) {
  const auto* v = config.extra(key);
  if (v == nullptr || !v->is_array()) return fallback;
  std::vector<T> out;
  out.reserve(v->size());
  for (const auto& entry : *v) out.push_back(map(entry));
  // For 48 layers, 47 entries fail here, while 50 entries pass and lose their last two in the
  // resize below.
  if (out.size() < layers) {
    return common::fail(Error::config("laguna: " + std::string(key) + " has " + std::to_string(out.size()) +
                                      " entries for " + std::to_string(layers) + " layers"));
  }
  out.resize(layers);
  return out;
}

}  // namespace

std::string_view mlp_kind_debug(MlpKind kind) { return kind == MlpKind::Dense ? "Dense" : "Sparse"; }

// Each level may be missing on its own: without "rope_parameters" both thetas keep the struct's
// defaults and half of head_dim is rotated.
RopeParams parse_rope_params(const loader::ModelConfig& config, uint64_t head_dim) {
  const loader::Json* rope = config.extra("rope_parameters");
  const loader::Json* full = member(rope, "full_attention");
  const loader::Json* sliding = member(rope, "sliding_attention");
  RopeParams p;
  if (auto t = number(member(full, "rope_theta"))) p.full_theta = static_cast<float>(*t);
  if (auto t = number(member(sliding, "rope_theta"))) p.sliding_theta = static_cast<float>(*t);
  const double factor = number(member(full, "partial_rotary_factor")).value_or(0.5);
  // With the default factor a head_dim of 128 gives 64; a factor of 0.3 with head_dim 64 gives
  // 19.2, rounded to 19.
  const double dims = std::round(factor * static_cast<double>(head_dim));
  // A negative product becomes 0 here, since converting a negative double to an unsigned integer
  // is undefined.
  p.full_rotary_dims = dims > 0.0 ? static_cast<uint64_t>(dims) : 0;
  return p;
}

QuantSettings extract_quant(const loader::ModelConfig& config, const loader::Json& raw_quantization) {
  QuantSettings q;
  q.model_wide = config_keys::model_wide_quant(config);
  if (!raw_quantization.is_object()) return q;
  for (const auto& [name, value] : raw_quantization.items()) {
    // These names are settings of the object itself. Without the skip, an object under
    // "tensor_overrides" would be stored as if it were a tensor prefix.
    if (name == "bits" || name == "mode" || name == "group_size" || name == "tensor_overrides") continue;
    if (!value.is_object()) continue;
    // Starting from a copy lets an override that gives only "bits" keep the model-wide group size.
    layers::QuantParams o = q.model_wide;
    // The bound keeps the cast within int32_t; a larger count is ignored and the model-wide value
    // stays.
    if (auto g = count_of(member(&value, "group_size")); g && *g <= INT32_MAX)
      o.group_size = static_cast<int32_t>(*g);
    if (auto b = count_of(member(&value, "bits")); b && *b <= INT32_MAX) o.bits = static_cast<int32_t>(*b);
    const loader::Json* mode = member(&value, "mode");
    // The copy above already holds the model-wide mode, so this must assign even when the override
    // has none, or that mode would leak into it.
    o.mode = mode != nullptr && mode->is_string() ? mode->get<std::string>() : std::string();
    q.overrides[name] = std::move(o);
  }
  if (!q.overrides.empty()) {
    COMMON_LOG(common::LogLevel::Debug, "tessel_models::laguna::config",
               "laguna: loaded quant tensor overrides", {{"count", std::to_string(q.overrides.size())}});
  }
  return q;
}

Result<LagunaConfig> LagunaConfig::from_model_config(const loader::ModelConfig& config,
                                                     const loader::Json& raw_quantization) {
  LagunaConfig c;
  c.hidden_size = TRY(required_count(config, "laguna", "hidden_size"));
  c.num_hidden_layers = TRY(required_count(config, "laguna", "num_hidden_layers"));
  c.num_attention_heads = TRY(required_count(config, "laguna", "num_attention_heads"));
  c.num_key_value_heads = TRY(required_count(config, "laguna", "num_key_value_heads"));
  // Both counts are divisors further down: one in the head_dim fallback, the other in the
  // per-layer multiple check.
  if (c.num_attention_heads == 0 || c.num_key_value_heads == 0) {
    return common::fail(Error::config(
        "laguna: num_attention_heads and num_key_value_heads must be positive to size attention"));
  }
  // A given head_dim wins over the quotient; otherwise 4096 hidden over 32 heads gives 128. The
  // division truncates, so a hidden size below the head count yields 0 and is refused next.
  c.head_dim = optional_count(config, "head_dim").value_or(c.hidden_size / c.num_attention_heads);
  if (c.head_dim == 0) return common::fail(Error::config("laguna: head_dim must be positive"));
  c.intermediate_size = TRY(required_count(config, "laguna", "intermediate_size"));
  c.vocab_size = TRY(required_count(config, "laguna", "vocab_size"));
  c.rms_norm_eps = config_keys::number_or(config, "rms_norm_eps", 1e-6f);
  c.sliding_window = optional_count(config, "sliding_window").value_or(512);
  c.tie_word_embeddings = config_keys::bool_or(config, "tie_word_embeddings", false);
  c.num_experts = TRY(required_count(config, "laguna", "num_experts"));
  c.num_experts_per_tok = TRY(required_count(config, "laguna", "num_experts_per_tok"));
  c.moe_intermediate_size = TRY(required_count(config, "laguna", "moe_intermediate_size"));
  c.shared_expert_intermediate_size =
      TRY(required_count(config, "laguna", "shared_expert_intermediate_size"));
  c.moe_routed_scaling_factor = config_keys::number_or(config, "moe_routed_scaling_factor", 1.0f);
  // A value too large for uint32_t is not an error; the field stays 0, which means unknown.
  if (auto mpe = optional_count(config, "max_position_embeddings"); mpe && *mpe <= UINT32_MAX) {
    c.max_position_embeddings = static_cast<uint32_t>(*mpe);
  }

  const uint64_t n = c.num_hidden_layers;
  using layers::LayerType;
  // Any entry other than "sliding_attention", including one that is not a string, becomes full
  // attention.
  c.layer_types = TRY(per_layer<LayerType>(
      config, "layer_types", n,
      [](const loader::Json& e) {
        return e.is_string() && e.get<std::string>() == "sliding_attention" ? LayerType::SlidingAttention
                                                                            : LayerType::FullAttention;
      },
      std::vector<LayerType>(n, LayerType::FullAttention)));
  std::vector<MlpKind> mlp_default(n, MlpKind::Sparse);
  // Without a list the first layer is dense and the rest are sparse; the guard avoids indexing an
  // empty vector when there are no layers.
  if (n > 0) mlp_default[0] = MlpKind::Dense;
  c.mlp_kinds = TRY(per_layer<MlpKind>(
      config, "mlp_layer_types", n,
      [](const loader::Json& e) {
        return e.is_string() && e.get<std::string>() == "dense" ? MlpKind::Dense : MlpKind::Sparse;
      },
      std::move(mlp_default)));
  // An entry that cannot be read as a count takes the model-wide head count, which is therefore
  // read before this point.
  c.heads_per_layer = TRY(per_layer<uint64_t>(
      config, "num_attention_heads_per_layer", n,
      [&](const loader::Json& e) { return count_of(&e).value_or(c.num_attention_heads); },
      std::vector<uint64_t>(n, c.num_attention_heads)));
  // Grouped-query attention shares each key head among a whole number of query heads.
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t h = c.heads_per_layer[i];
    // With 8 key heads, 48 query heads pass and 36 fail, leaving 4 over. The last test keeps heads
    // times head_dim within INT32_MAX: at head_dim 128 the limit is 16777215 heads.
    if (h == 0 || h % c.num_key_value_heads != 0 || h > INT32_MAX / std::max<uint64_t>(c.head_dim, 1)) {
      return common::fail(Error::config("laguna: num_attention_heads_per_layer[" + std::to_string(i) +
                                        "]=" + std::to_string(h) + " is not a positive multiple of " +
                                        "num_key_value_heads=" + std::to_string(c.num_key_value_heads)));
    }
  }
  // The expert counts are compared only if some layer is sparse, so an all-dense model may give 0
  // for both, though the keys themselves are still required.
  const bool sparse = std::find(c.mlp_kinds.begin(), c.mlp_kinds.end(), MlpKind::Sparse) != c.mlp_kinds.end();
  if (sparse && (c.num_experts_per_tok == 0 || c.num_experts_per_tok > c.num_experts)) {
    return common::fail(
        Error::config("laguna: num_experts_per_tok=" + std::to_string(c.num_experts_per_tok) +
                      " must lie between 1 and num_experts=" + std::to_string(c.num_experts)));
  }

  c.rope = parse_rope_params(config, c.head_dim);
  // A factor above 1 can end here: 1.5 with head_dim 128 asks for 192 rotated dimensions out of
  // 128.
  if (c.rope.full_rotary_dims > c.head_dim) {
    return common::fail(Error::config("laguna: partial_rotary_factor gives " +
                                      std::to_string(c.rope.full_rotary_dims) +
                                      " rotary dimensions for head_dim " + std::to_string(c.head_dim)));
  }
  c.quant = extract_quant(config, raw_quantization);
  return c;
}

}  // namespace tessel::models::laguna
