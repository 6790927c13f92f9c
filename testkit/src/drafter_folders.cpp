/*
 * Writes folders for three kinds of draft model, each a config.json and a model.safetensors filled
 * with seeded random weights. Each writer builds a default config, merges the recipe's overrides
 * over it, collects its tensors in a Tensors object and writes that last. The tensors of a folder
 * draw from one random sequence, so the order of the calls decides the values. The MTP writer also
 * builds a throwaway verifier model and copies its layer tensors under new names.
 */
#include "testkit/drafter_folders.h"

#include <algorithm>
#include <random>

#include "testkit/affine_quant.h"
#include "testkit/safetensors_writer.h"

namespace testkit {
namespace {

// Seeded random f32 tensors, with names left out on request.
class Tensors {
 public:
  // The omit list is kept by reference, so it must outlive this object; the writers pass a field
  // of their recipe. Only the low 32 bits of the seed count.
  Tensors(uint64_t seed, const std::vector<std::string>& omit)
      : rng_(static_cast<uint32_t>(seed)), omit_(omit) {}

  // Draws n values between centre - spread and centre + spread, for example 0.9 to 1.1 for a norm.
  // Each call moves the shared random sequence on.
  std::vector<float> values(size_t n, float centre, float spread) {
    std::uniform_real_distribution<float> u(centre - spread, centre + spread);
    std::vector<float> v(n);
    for (auto& x : v) x = u(rng_);
    return v;
  }
  void add(const std::string& name, std::vector<uint64_t> shape, float centre = 0.0f, float spread = 0.2f) {
    size_t n = 1;
    for (auto d : shape) n *= d;
    // Drawn even when the name is omitted, so leaving one tensor out does not change the values of
    // those after it.
    const std::vector<float> v = values(n, centre, spread);
    if (!omitted(name)) writer_.add(name, "F32", shape, bytes_of(v));
  }
  // Uses no random numbers. The caller must see that the bytes fit the dtype and shape.
  void add_raw(const std::string& name, const std::string& dtype, std::vector<uint64_t> shape,
               std::string bytes) {
    if (!omitted(name)) writer_.add(name, dtype, shape, std::move(bytes));
  }
  void norm(const std::string& name, uint64_t width) { add(name, {width}, 1.0f, 0.1f); }
  void write(const std::filesystem::path& dir) { writer_.write(dir / "model.safetensors"); }

 private:
  bool omitted(const std::string& name) const {
    return std::find(omit_.begin(), omit_.end(), name) != omit_.end();
  }
  std::mt19937 rng_;
  const std::vector<std::string>& omit_;
  SafetensorsWriter writer_;
};

void write_config(const std::filesystem::path& dir, nlohmann::ordered_json config,
                  const nlohmann::ordered_json& extra) {
  // Merged last, so the recipe wins over the defaults and can remove one of them with a null.
  merge_json(config, extra);
  write_bytes(dir / "config.json", config.dump(2));
}

// A plain attention + SiLU MLP layer under prefix ("layers.{i}"), q/k over in_width columns.
void attention_mlp_layer(Tensors& t, const std::string& p, uint64_t hidden, uint64_t in_width, uint64_t heads,
                         uint64_t kv_heads, uint64_t head_dim, uint64_t inter, bool qk_norms) {
  t.norm(p + ".input_layernorm.weight", hidden);
  t.norm(p + ".post_attention_layernorm.weight", hidden);
  // Shapes are {outputs, inputs}. With 4 heads, 2 key/value heads and a head_dim of 8, q_proj has
  // 32 rows while k_proj and v_proj have 16. Only these three use in_width; o_proj returns to
  // hidden.
  t.add(p + ".self_attn.q_proj.weight", {heads * head_dim, in_width});
  t.add(p + ".self_attn.k_proj.weight", {kv_heads * head_dim, in_width});
  t.add(p + ".self_attn.v_proj.weight", {kv_heads * head_dim, in_width});
  t.add(p + ".self_attn.o_proj.weight", {hidden, heads * head_dim});
  // These norms work on a single head, hence head_dim and not hidden.
  if (qk_norms) {
    t.norm(p + ".self_attn.q_norm.weight", head_dim);
    t.norm(p + ".self_attn.k_norm.weight", head_dim);
  }
  t.add(p + ".mlp.gate_proj.weight", {inter, hidden});
  t.add(p + ".mlp.up_proj.weight", {inter, hidden});
  t.add(p + ".mlp.down_proj.weight", {hidden, inter});
}

}  // namespace

// Merges recursively where both sides hold an object; other values, arrays included, are replaced
// whole. A null deletes the key: {"a":1,"b":{"c":2,"d":3}} merged with {"a":null,"b":{"c":5}}
// gives {"b":{"c":5,"d":3}}. An object under a key that is new here is copied as it is, with any
// nulls inside it.
void merge_json(nlohmann::ordered_json& into, const nlohmann::ordered_json& from) {
  for (const auto& [key, value] : from.items()) {
    if (value.is_null()) {
      into.erase(key);
    } else if (value.is_object() && into.contains(key) && into[key].is_object()) {
      merge_json(into[key], value);
    } else {
      into[key] = value;
    }
  }
}

void write_mtp_sidecar_folder(const std::filesystem::path& dir, const MtpSidecarRecipe& r) {
  std::filesystem::create_directories(dir);
  const ModelShape& s = r.verifier.shape;
  const Qwen3_5Settings& q = r.verifier.qwen3_5;
  nlohmann::ordered_json config = {{"model_type", "qwen3_5_mtp"},
                                   {"architectures", nlohmann::ordered_json::array()},
                                   {"block_size", r.block_size},
                                   {"text_config",
                                    {{"hidden_size", s.hidden_size},
                                     {"num_attention_heads", s.num_heads},
                                     {"num_key_value_heads", s.num_kv_heads},
                                     {"head_dim", s.head_dim},
                                     {"num_experts", q.num_experts},
                                     {"num_experts_per_tok", q.top_k},
                                     {"norm_topk_prob", q.norm_topk_prob},
                                     {"rms_norm_eps", 1e-6},
                                     {"rope_theta", 10000000.0},
                                     {"partial_rotary_factor", q.partial_rotary_factor}}}};
  if (r.fc_quant)
    config["quantization"] = {{"group_size", r.fc_quant->group_size}, {"bits", r.fc_quant->bits}};
  write_config(dir, std::move(config), r.config);

  // The layers come from a one-layer full-attention verifier of the same sizes, renamed.
  ModelFolderRecipe source = r.verifier;
  source.shape.num_layers = 1;
  source.shape.vocab_size = 16;  // the layers do not depend on it
  source.qwen3_5.full_attention_interval = 1;
  source.qwen3_5.dense_layers.clear();
  source.dtype = WeightDtype::F32;
  source.quant.reset();
  source.paro.reset();
  source.shards = 1;
  source.tokenizer = false;
  // The layers follow this recipe's seed, not the verifier's.
  source.seed = r.seed;
  // A sibling of dir, so the source model's files never land in the folder under test: "out/m"
  // uses "out/m.layer-source". It can go right after the build because the tensors are copied from
  // memory below.
  const std::filesystem::path scratch = dir.parent_path() / (dir.filename().string() + ".layer-source");
  const ModelFolder built = write_model_folder(scratch, source);
  std::filesystem::remove_all(scratch);
  const std::string layer_stem = q.prefix + ".layers.0.";

  Tensors t(r.seed, r.omit);
  const uint64_t hidden = s.hidden_size;
  // Zero asks for the matching width, two hidden states side by side: 128 columns for a hidden
  // size of 64. Another value lets a recipe write a width that does not match.
  const uint64_t columns = r.fc_columns == 0 ? 2 * hidden : r.fc_columns;
  if (r.fc_quant) {
    // The same count and range that add would draw for a plain fc.weight, so the norms below get
    // the same values with or without quantization.
    const std::vector<float> w = t.values(hidden * columns, 0.0f, 0.2f);
    const AffineQuantized packed =
        quantize_affine(w, hidden, columns, r.fc_quant->bits, r.fc_quant->group_size);
    // One scale and one bias per group in each row. With 128 columns, 4 bits and groups of 64, a
    // row has 2 groups and packs into 128 * 4 / 32 = 16 words. Both divisions must come out even,
    // or the shapes would not fit the data.
    const uint64_t groups = columns / r.fc_quant->group_size;
    t.add_raw("fc.weight", "U32", {hidden, columns * r.fc_quant->bits / 32}, bytes_of(packed.packed));
    t.add_raw("fc.scales", "F32", {hidden, groups}, bytes_of(packed.scales));
    if (r.fc_biases) t.add_raw("fc.biases", "F32", {hidden, groups}, bytes_of(packed.biases));
  } else {
    t.add("fc.weight", {hidden, columns});
  }
  t.norm("pre_fc_norm_embedding.weight", hidden);
  t.norm("pre_fc_norm_hidden.weight", hidden);
  t.norm("norm.weight", hidden);
  // Each listed index receives the same weights: for indices 3 and 5, the source's "layers.0.x" is
  // stored as both "layers.3.x" and "layers.5.x". The omit list is matched against these new
  // names.
  for (uint32_t index : r.layer_indices) {
    for (const BuiltTensor& tensor : built.tensors) {
      // rfind from position 0 tests for a prefix only, which skips tensors outside the layer.
      if (tensor.name.rfind(layer_stem, 0) != 0) continue;
      t.add_raw("layers." + std::to_string(index) + "." + tensor.name.substr(layer_stem.size()), tensor.dtype,
                tensor.shape, tensor.bytes);
    }
  }
  t.write(dir);
}

void write_dflash_folder(const std::filesystem::path& dir, const DFlashRecipe& r) {
  std::filesystem::create_directories(dir);
  write_config(
      dir,
      {{"architectures", {"DFlashDraftModel"}},
       {"hidden_size", r.hidden_size},
       {"num_hidden_layers", r.num_layers},
       {"num_attention_heads", r.num_heads},
       {"num_key_value_heads", r.num_kv_heads},
       {"head_dim", r.head_dim},
       {"block_size", r.block_size},
       {"rms_norm_eps", 1e-6},
       {"rope_theta", 10000000.0},
       {"dflash_config", {{"mask_token_id", r.mask_token_id}, {"target_layer_ids", r.target_layer_ids}}}},
      r.config);
  Tensors t(r.seed, r.omit);
  const uint64_t hidden = r.hidden_size;
  // By default one hidden state per target layer, side by side: 3 layers of width 64 give 192
  // columns.
  const uint64_t columns = r.fc_columns == 0 ? hidden * r.target_layer_ids.size() : r.fc_columns;
  t.add("fc.weight", {hidden, columns});
  t.norm("hidden_norm.weight", hidden);
  t.norm("norm.weight", hidden);
  for (uint32_t i = 0; i < r.num_layers; ++i) {
    attention_mlp_layer(t, "layers." + std::to_string(i), hidden, hidden, r.num_heads, r.num_kv_heads,
                        r.head_dim, r.intermediate_size, true);
  }
  t.write(dir);
}

void write_eagle3_folder(const std::filesystem::path& dir, const Eagle3Recipe& r) {
  std::filesystem::create_directories(dir);
  nlohmann::ordered_json config = {{"architectures", {"LlamaForCausalLMEagle3"}},
                                   {"hidden_size", r.hidden_size},
                                   {"num_attention_heads", r.num_heads},
                                   {"num_key_value_heads", r.num_kv_heads},
                                   {"head_dim", r.head_dim},
                                   {"rms_norm_eps", 1e-6},
                                   {"rope_theta", 10000000.0},
                                   {"vocab_size", r.vocab_size},
                                   {"draft_vocab_size", r.draft_vocab_size},
                                   {"eagle_config", {{"eagle_aux_hidden_state_layer_ids", r.aux_layer_ids}}}};
  if (r.speculative_tokens) {
    config["speculators_config"] = {{"proposal_methods", {{{"speculative_tokens", *r.speculative_tokens}}}}};
  }
  write_config(dir, std::move(config), r.config);
  Tensors t(r.seed, r.omit);
  const uint64_t hidden = r.hidden_size;
  const uint64_t aux = r.aux_layer_ids.size();
  // The default width joins one hidden state for each auxiliary layer.
  t.add("fc.weight", {hidden, r.fc_columns == 0 ? hidden * aux : r.fc_columns});
  if (r.fcs)
    for (uint64_t i = 0; i < aux; ++i) t.norm("fcs." + std::to_string(i) + ".weight", hidden);
  // Rows count the draft vocabulary, which may be smaller than vocab_size.
  t.add("lm_head.weight", {r.draft_vocab_size, hidden}, 0.0f, 0.5f);
  t.norm("norm.weight", hidden);
  t.norm("layers.0.hidden_norm.weight", hidden);
  // The projections read inputs of twice the hidden size, while the norms and the MLP stay at
  // hidden. This layer has no q/k norms.
  attention_mlp_layer(t, "layers.0", hidden, 2 * hidden, r.num_heads, r.num_kv_heads, r.head_dim,
                      r.intermediate_size, false);
  // The table is written only when the two vocabularies differ in size. An empty recipe list
  // becomes 0, 1, 2 and so on up to the draft size; a given list is stored unchanged, and its own
  // length sets the shape.
  if (r.draft_vocab_size != r.vocab_size) {
    std::vector<int64_t> d2t = r.d2t;
    if (d2t.empty())
      for (int64_t i = 0; i < r.draft_vocab_size; ++i) d2t.push_back(i);
    t.add_raw("d2t", "I64", {d2t.size()}, bytes_of(d2t));
  }
  t.write(dir);
}

}  // namespace testkit
