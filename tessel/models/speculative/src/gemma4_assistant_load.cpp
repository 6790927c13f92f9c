/*
 * Loads a drafter from a directory holding a config and safetensors shards. load_assistant reads
 * the config first, with defaults for many absent keys, checks it against the verifier's hidden
 * size, and then fetches each tensor by name through ShardLookup. The presence of a centroid
 * tensor decides which output head the drafter gets. Errors come back as results, and the drafter
 * is handed out as const only once it is complete.
 */
#include <cmath>
#include <cstring>

#include "common/log.h"
#include "tessel/loader/config.h"
#include "tessel/loader/safetensors.h"
#include "tessel/loader/shards.h"
#include "tessel/models/gemma4/model.h"
#include "tessel/models/load_util/config_keys.h"
#include "tessel/models/speculative/gemma4_assistant.h"

namespace tessel::models::speculative {
namespace {

namespace keys = config_keys;

constexpr const char* kTarget = "tessel_models::speculative::gemma4_assistant";

Error refuse(std::string text) { return Error::model("Gemma4Assistant: " + std::move(text)); }

// Tensors are looked up shard by shard in file-name order; the first shard that holds a name
// supplies it.
// A tensor found in a shard: its shape copied out of the parsed header, its data in the mapping.
struct FoundTensor {
  common::safetensors::Dtype dtype;
  std::vector<uint64_t> shape;
  // Not a copy, so it can be read only while the shard set's mapping exists.
  std::span<const uint8_t> data;
};

// Holds a reference, so the shard set must outlive the lookup.
class ShardLookup {
 public:
  explicit ShardLookup(const loader::ShardSet& set) : set_(set) {}

  // Three outcomes: the tensor, an empty optional when no shard has the name, or an error when a
  // header fails to parse before the name is found. The shape is copied because the parsed header
  // is local to the loop.
  Result<std::optional<FoundTensor>> find(const std::string& name) const {
    for (const auto& [file, shard] : set_.shards) {
      auto header = shard.safetensors();
      if (!header.ok()) return common::fail(refuse("safetensors: " + header.error().display()));
      if (auto view = header->find(name)) {
        return std::optional<FoundTensor>(
            FoundTensor{view->dtype, std::vector<uint64_t>(view->shape.begin(), view->shape.end()), view->data});
      }
    }
    return std::optional<FoundTensor>();
  }

  // Whether some readable shard holds the name; unreadable shards are passed over.
  bool probe(const std::string& name) const {
    for (const auto& [file, shard] : set_.shards) {
      auto header = shard.safetensors();
      if (header.ok() && header->find(name)) return true;
    }
    return false;
  }

  // Turns an absent name into an error, which suits required tensors; optional ones go through
  // probe or have their result tested by the caller.
  Result<mlx::Array> array(const std::string& name) const {
    const auto view = TRY(find(name));
    if (!view) return common::fail(refuse("tensor '" + name + "' not found"));
    return mlx::Array::from_safetensor_view(mlx::SafetensorView{loader::dtype_name(view->dtype), view->shape, view->data});
  }

  // Only a weight is loaded, so a projection built here gets no bias tensor.
  Result<layers::Linear> linear(const std::string& name) const { return layers::Linear::dense(TRY(array(name))); }
  // The weight comes from the shards, while eps comes from the config and is shared by all norms
  // of the drafter.
  Result<layers::RmsNorm> norm(const std::string& name, float eps) const {
    layers::RmsNorm norm;
    norm.weight = TRY(array(name));
    norm.eps = eps;
    return norm;
  }

 private:
  const loader::ShardSet& set_;
};

// The ordering table: little-endian 64-bit ids narrowed to 32 bits, each checked against the
// vocabulary so that no candidate reads past the embedding table.
Result<mlx::Array> load_token_ordering(const ShardLookup& lookup, uint64_t expected, uint64_t vocab) {
  const std::string name = "masked_embedding.token_ordering";
  const auto view = TRY(lookup.find(name));
  if (!view) return common::fail(refuse("tensor '" + name + "' not found"));
  // Eight bytes per id. The count must match exactly, because masked_argmax later reshapes the
  // table to [num_centroids, tokens_per_centroid]; 2048 x 128 asks for 262144 entries.
  const size_t count = view->data.size() / 8;
  if (count != expected) {
    return common::fail(refuse("token_ordering holds " + std::to_string(count) + " entries, expected num_centroids " +
                               "x tokens_per_centroid = " + std::to_string(expected)));
  }
  std::vector<int32_t> ids(count);
  for (size_t i = 0; i < count; ++i) {
    int64_t id = 0;
    // Copying the bytes avoids reading a 64-bit value through a pointer that may not be aligned
    // for it.
    std::memcpy(&id, view->data.data() + i * 8, 8);
    // The sign is tested first, since a negative id cast to unsigned would turn into a huge number
    // and be reported by the same message.
    if (id < 0 || static_cast<uint64_t>(id) >= vocab) {
      return common::fail(refuse("token_ordering entry " + std::to_string(i) + " = " + std::to_string(id) +
                                 " lies outside the vocabulary of " + std::to_string(vocab)));
    }
    ids[i] = static_cast<int32_t>(id);
  }
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(ids.data()), ids.size() * sizeof(int32_t));
  return mlx::Array::from_bytes(bytes, {static_cast<int32_t>(count)}, mlx::Dtype::I32);
}

struct RopeSettings {
  // These values stand for whatever the config leaves out.
  float sliding_theta = 10000.0f;
  float full_theta = 1000000.0f;
  float partial_factor = 0.25f;
};

// Each setting falls back on its own: a config with only a sliding rope_theta still gets the
// default theta and partial factor for full attention.
RopeSettings read_rope(const loader::TextConfig& text) {
  RopeSettings rope;
  const loader::Json* params = text.extra("rope_parameters");
  if (params == nullptr) return rope;
  if (const loader::Json* sliding = keys::member(*params, "sliding_attention")) {
    rope.sliding_theta = keys::number_of(keys::member(*sliding, "rope_theta")).value_or(rope.sliding_theta);
  }
  if (const loader::Json* full = keys::member(*params, "full_attention")) {
    rope.full_theta = keys::number_of(keys::member(*full, "rope_theta")).value_or(rope.full_theta);
    rope.partial_factor = keys::number_of(keys::member(*full, "partial_rotary_factor")).value_or(rope.partial_factor);
  }
  return rope;
}

}  // namespace

// The model type has to match exactly, while the architecture name only needs to contain one of
// the two substrings.
bool is_gemma4_assistant(std::string_view arch, std::string_view model_type) {
  return model_type == "gemma4_assistant" || model_type == "gemma4_unified_assistant" ||
         arch.find("Gemma4Assistant") != std::string_view::npos ||
         arch.find("Gemma4UnifiedAssistant") != std::string_view::npos;
}

// verifier_hidden is the width of the hidden states the drafter will be fed. A failure at any
// required step returns an error and drops the partly filled drafter.
Result<std::shared_ptr<const Gemma4AssistantDrafter>> load_assistant(const std::filesystem::path& dir,
                                                                     uint64_t verifier_hidden, mlx::Device device) {
  auto config = loader::load_config(dir);
  if (!config.ok()) return common::fail(refuse("load_config: " + config.error().display()));
  // Checked before any weight is read. A config without the key passes, and the verifier's width
  // is recorded either way.
  if (auto backbone = keys::optional_count(*config, "backbone_hidden_size"); backbone && *backbone != verifier_hidden) {
    return common::fail(refuse("backbone_hidden_size " + std::to_string(*backbone) + " != verifier hidden " +
                               std::to_string(verifier_hidden)));
  }
  auto drafter = std::make_shared<Gemma4AssistantDrafter>();
  Gemma4AssistantDrafter& d = *drafter;
  d.device = device;
  d.backbone_hidden_size = verifier_hidden;
  d.num_centroids = keys::optional_count(*config, "num_centroids").value_or(2048);
  d.centroid_intermediate_top_k = keys::optional_count(*config, "centroid_intermediate_top_k").value_or(32);
  if (!config->text_config) return common::fail(refuse("missing text_config"));
  const loader::TextConfig& text = *config->text_config;
  d.hidden_size = text.hidden_size.value_or(256);
  const uint32_t num_layers = text.num_hidden_layers.value_or(4);
  d.num_attention_heads = text.num_attention_heads.value_or(4);
  d.sliding_window = text.sliding_window.value_or(512);
  const uint64_t head_dim = keys::optional_count(text, "head_dim").value_or(256);
  const uint64_t global_head_dim = keys::optional_count(text, "global_head_dim").value_or(512);
  const uint64_t vocab = keys::optional_count(text, "vocab_size").value_or(262144);
  const float eps = keys::number_or(text, "rms_norm_eps", 1e-6f);
  // Whole division, 262144 / 2048 = 128 by default. A zero count is let through here without
  // dividing, because it matters only if the centroid head is present.
  d.tokens_per_centroid = d.num_centroids == 0 ? 0 : vocab / d.num_centroids;
  const RopeSettings rope = read_rope(text);
  d.sliding_rope_theta = rope.sliding_theta;
  // Layers default to sliding attention. A layer_types list shorter than num_layers leaves the
  // remaining layers sliding, and surplus entries are ignored.
  std::vector<bool> full(num_layers, false);
  if (text.layer_types) {
    for (size_t i = 0; i < full.size() && i < text.layer_types->size(); ++i)
      full[i] = (*text.layer_types)[i] == "full_attention";
  }

  auto index = loader::load_shard_index(dir);
  if (!index.ok()) return common::fail(refuse("shard index: " + index.error().display()));
  auto set = loader::ShardSet::open(dir, *index);
  if (!set.ok()) return common::fail(refuse("open: " + set.error().display()));
  const ShardLookup lookup(*set);

  // This table is the drafter's output head. It must be dense, as embed_tokens_weight accepts no
  // other kind.
  d.embed_tokens = layers::Embedding::dense(TRY(lookup.array("model.embed_tokens.weight")));
  d.pre_projection = TRY(lookup.linear("pre_projection.weight"));
  d.post_projection = TRY(lookup.linear("post_projection.weight"));
  d.final_norm = TRY(lookup.norm("model.norm.weight", eps));
  // Without this tensor both optional fields stay unset and draft_n uses plain_argmax over the
  // whole vocabulary.
  if (lookup.probe("masked_embedding.centroids.weight")) {
    // A zero cluster count or more kept clusters than there are would index outside the
    // cluster table while drafting.
    if (d.num_centroids == 0) return common::fail(refuse("num_centroids must be above 0 for the centroid head"));
    if (d.centroid_intermediate_top_k == 0 || d.centroid_intermediate_top_k > d.num_centroids) {
      return common::fail(refuse("centroid_intermediate_top_k " + std::to_string(d.centroid_intermediate_top_k) +
                                 " must lie in 1..=num_centroids " + std::to_string(d.num_centroids)));
    }
    // The two are set together: draft_n chooses its head by centroids alone, and masked_argmax
    // then needs token_ordering as well.
    d.centroids = TRY(lookup.linear("masked_embedding.centroids.weight"));
    d.token_ordering = TRY(load_token_ordering(lookup, d.num_centroids * d.tokens_per_centroid, vocab));
  }

  // Number of head dimensions that get rotated, with the low bit cleared because rotation works on
  // pairs. 0.25 x 512 gives 128; a factor of 0.3 would give 153 and be lowered to 152.
  const auto rotated = static_cast<int64_t>(rope.partial_factor * static_cast<float>(global_head_dim)) & ~int64_t{1};
  // Built once and shared, as the table depends only on settings common to all full-attention
  // layers.
  auto freqs = std::make_shared<const mlx::Array>(
      TRY(gemma4::build_proportional_rope_freqs(global_head_dim, rotated, rope.full_theta)));

  d.layers.reserve(num_layers);
  for (uint32_t i = 0; i < num_layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i);
    DraftLayer layer;
    // Optional, unlike the tensors below: if the lookup does not succeed the scalar stays unset
    // and layer_forward skips the multiplication.
    if (auto scalar = lookup.array(p + ".layer_scalar"); scalar.ok()) layer.layer_scalar = std::move(scalar).value();
    layer.input_layernorm = TRY(lookup.norm(p + ".input_layernorm.weight", eps));
    layer.post_attention_layernorm = TRY(lookup.norm(p + ".post_attention_layernorm.weight", eps));
    layer.pre_feedforward_layernorm = TRY(lookup.norm(p + ".pre_feedforward_layernorm.weight", eps));
    layer.post_feedforward_layernorm = TRY(lookup.norm(p + ".post_feedforward_layernorm.weight", eps));
    // Attention has only query and output projections to load, because the keys and values are
    // supplied by the verifier.
    layer.q_proj = TRY(lookup.linear(p + ".self_attn.q_proj.weight"));
    layer.q_norm = TRY(lookup.norm(p + ".self_attn.q_norm.weight", eps));
    layer.o_proj = TRY(lookup.linear(p + ".self_attn.o_proj.weight"));
    layers::Linear gate = TRY(lookup.linear(p + ".mlp.gate_proj.weight"));
    layers::Linear up = TRY(lookup.linear(p + ".mlp.up_proj.weight"));
    layers::Linear down = TRY(lookup.linear(p + ".mlp.down_proj.weight"));
    layer.mlp = layers::Mlp{std::move(gate), std::move(up), std::move(down), layers::MlpActivation::GeluTanh};
    layer.is_full_attention = full[i];
    // The two kinds of layer differ in head size, 512 for full and 256 for sliding by default.
    // Each must equal the last axis of the keys it will attend to.
    layer.head_dim = static_cast<uint32_t>(full[i] ? global_head_dim : head_dim);
    // layer_forward returns an error for a full-attention layer without this table; sliding layers
    // rotate with sliding_rope_theta.
    if (full[i]) layer.rope_freqs = freqs;
    d.layers.push_back(std::move(layer));
  }

  common::log(common::LogLevel::Info, kTarget, "Gemma4AssistantDrafter: loaded sidecar",
              {{"draft", dir.string()},
               common::LogField::number("draft_hidden", d.hidden_size),
               common::LogField::number("backbone_hidden", d.backbone_hidden_size),
               common::LogField::number("n_layers", d.layers.size()),
               common::LogField::number("num_centroids", d.num_centroids),
               {"lm_head", d.centroids ? "sparse" : "plain-tied"}});
  return std::shared_ptr<const Gemma4AssistantDrafter>(std::move(drafter));
}

}  // namespace tessel::models::speculative
