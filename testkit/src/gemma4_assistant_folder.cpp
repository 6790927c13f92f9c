/*
 * Writes a tiny two-layer Gemma 4 assistant model folder, config.json and model.safetensors,
 * filled with random weights. The recipe's dimensions feed both the base config and the tensor
 * shapes, while its config overrides touch only config.json, so a test can make the two disagree.
 * One generator seeded from the recipe supplies all random values, so the order of the calls that
 * draw from it decides the contents.
 */
#include "testkit/gemma4_assistant_folder.h"

#include <algorithm>
#include <numeric>
#include <random>

#include "testkit/safetensors_writer.h"

namespace testkit {
namespace {

// Values are uniform around centre: 1.0 with spread 0.1 gives roughly 0.9 to 1.1. An empty shape
// counts as one element.
std::string random_floats(const std::vector<uint64_t>& shape, std::mt19937& rng, float centre, float spread) {
  size_t n = 1;
  for (auto d : shape) n *= d;
  std::uniform_real_distribution<float> u(centre - spread, centre + spread);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return bytes_of(v);
}

// Overlays one config on another: null deletes a key, two objects merge recursively, and anything
// else, arrays included, replaces the old value. So {"text_config": {"head_dim": null}} removes
// just that one nested key. An object with no object to merge into is copied whole, nulls
// included.
void merge(nlohmann::ordered_json& into, const nlohmann::ordered_json& from) {
  for (const auto& [key, value] : from.items()) {
    if (value.is_null()) {
      into.erase(key);
    } else if (value.is_object() && into.contains(key) && into[key].is_object()) {
      merge(into[key], value);
    } else {
      into[key] = value;
    }
  }
}

}  // namespace

// The layer count and layer types here must agree with the loop in write_assistant_folder, which
// writes two layers and gives the second the global head size.
nlohmann::ordered_json assistant_base_config(const AssistantFolderRecipe& r) {
  return {{"model_type", "gemma4_assistant"},
          {"architectures", {"Gemma4AssistantForCausalLM"}},
          {"backbone_hidden_size", r.backbone_hidden_size},
          {"num_centroids", r.num_centroids},
          {"centroid_intermediate_top_k", 4},
          {"text_config",
           {{"hidden_size", r.hidden_size},
            {"num_hidden_layers", 2},
            {"num_attention_heads", r.num_heads},
            {"head_dim", r.head_dim},
            {"global_head_dim", r.global_head_dim},
            {"vocab_size", r.vocab_size},
            {"sliding_window", 8},
            {"layer_types", {"sliding_attention", "full_attention"}},
            {"rope_parameters", {{"full_attention", {{"rope_theta", 1000000.0}, {"partial_rotary_factor", 0.5}}}}}}}};
}

void write_assistant_folder(const std::filesystem::path& dir, const AssistantFolderRecipe& r) {
  std::filesystem::create_directories(dir);
  nlohmann::ordered_json config = assistant_base_config(r);
  // Applied last so that the recipe's overrides win over the base values.
  merge(config, r.config);
  write_bytes(dir / "config.json", config.dump(2));
  std::mt19937 rng(static_cast<uint32_t>(r.seed));
  SafetensorsWriter w;
  auto add = [&](const std::string& name, std::vector<uint64_t> shape, float centre, float spread) {
    // Returns before drawing any numbers, so omitting a tensor also changes the random values of
    // those written after it.
    if (std::find(r.omit.begin(), r.omit.end(), name) != r.omit.end()) return;
    w.add(name, "F32", shape, random_floats(shape, rng, centre, spread));
  };
  add("model.embed_tokens.weight", {r.vocab_size, r.hidden_size}, 0.0f, 0.5f);
  // The input is twice the backbone width. Widening to 64 bits first keeps the doubling from
  // overflowing a narrower type.
  add("pre_projection.weight", {r.hidden_size, 2 * uint64_t{r.backbone_hidden_size}}, 0.0f, 0.2f);
  add("post_projection.weight", {r.backbone_hidden_size, r.hidden_size}, 0.0f, 0.2f);
  add("model.norm.weight", {r.hidden_size}, 1.0f, 0.1f);
  for (int i = 0; i < 2; ++i) {
    const std::string p = "model.layers." + std::to_string(i);
    // Layer 1 is the full-attention layer and uses the global head size. With 2 heads and sizes 4
    // and 8, q_proj has 8 rows in layer 0 and 16 in layer 1.
    const uint64_t d = i == 1 ? r.global_head_dim : r.head_dim;
    add(p + ".layer_scalar", {1}, 1.0f, 0.1f);
    for (const char* norm : {".input_layernorm", ".post_attention_layernorm", ".pre_feedforward_layernorm",
                             ".post_feedforward_layernorm"})
      add(p + norm + ".weight", {r.hidden_size}, 1.0f, 0.1f);
    add(p + ".self_attn.q_proj.weight", {r.num_heads * d, r.hidden_size}, 0.0f, 0.2f);
    add(p + ".self_attn.q_norm.weight", {d}, 1.0f, 0.1f);
    add(p + ".self_attn.o_proj.weight", {r.hidden_size, r.num_heads * d}, 0.0f, 0.2f);
    add(p + ".mlp.gate_proj.weight", {r.intermediate_size, r.hidden_size}, 0.0f, 0.2f);
    add(p + ".mlp.up_proj.weight", {r.intermediate_size, r.hidden_size}, 0.0f, 0.2f);
    add(p + ".mlp.down_proj.weight", {r.hidden_size, r.intermediate_size}, 0.0f, 0.2f);
  }
  // The centroids and the token ordering have separate switches, so a test can write one without
  // the other.
  if (r.centroid_head) add("masked_embedding.centroids.weight", {r.num_centroids, r.hidden_size}, 0.0f, 0.5f);
  if (r.ordering) {
    std::vector<int64_t> ids = r.ordering_ids;
    // By default every id from 0 to vocab_size - 1 appears once, in shuffled order. Ids given by
    // the recipe are written unchanged, and the tensor's length follows them rather than the
    // vocabulary.
    if (ids.empty()) {
      ids.resize(r.vocab_size);
      std::iota(ids.begin(), ids.end(), 0);
      std::shuffle(ids.begin(), ids.end(), rng);
    }
    w.add("masked_embedding.token_ordering", "I64", {ids.size()}, bytes_of(ids));
  }
  w.write(dir / "model.safetensors");
}

}  // namespace testkit
