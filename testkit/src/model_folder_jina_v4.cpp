// The embedding-model folder: text decoder, windowed vision tower, multi-vector projector and
// the task adapters beside them.

#include "model_folder_plan.h"
#include "testkit/safetensors_writer.h"

namespace testkit::detail {
namespace {

// Produces a base model plan, its config and a separate set of LoRA adapters from one recipe. The
// module list and module_shape serve both the plan and the adapters, so each adapter pair fits the
// projection it adapts. The plan and the config only return values, whereas write_jina_v4_adapters
// draws from the random source, writes two files below folder.dir and records its tensors in the
// folder. The order of these lists also sets the order of the random draws.
constexpr const char* kTasks[] = {"retrieval", "text-matching", "code"};
constexpr const char* kModules[] = {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
                                    "mlp.gate_proj",    "mlp.up_proj",      "mlp.down_proj"};

// (out, in) of an adapted projection of the text decoder.
std::pair<uint64_t, uint64_t> module_shape(const ModelShape& s, const std::string& module) {
  // Integer division, so q equals hidden_size only when num_heads divides it evenly.
  const uint64_t head_dim = s.hidden_size / s.num_heads;
  const uint64_t q = s.num_heads * head_dim, kv = s.num_kv_heads * head_dim;
  if (module == "self_attn.q_proj") return {q, s.hidden_size};
  if (module == "self_attn.k_proj" || module == "self_attn.v_proj") return {kv, s.hidden_size};
  if (module == "self_attn.o_proj") return {s.hidden_size, q};
  if (module == "mlp.down_proj") return {s.hidden_size, s.intermediate_size};
  // Covers gate_proj and up_proj, but also any name not matched above; a new module of another
  // shape needs its own case.
  return {s.intermediate_size, s.hidden_size};
}

void vision_linear(std::vector<PlannedTensor>& out, const std::string& stem, uint64_t rows, uint64_t cols) {
  out.push_back({stem, ".weight", Role::Dense, {rows, cols}});
  out.push_back({stem, ".bias", Role::Bias, {rows}});
}

}  // namespace

std::vector<PlannedTensor> plan_jina_v4(const ModelFolderRecipe& recipe) {
  const ModelShape& s = recipe.shape;
  const JinaV4Settings& j = recipe.jina_v4;
  std::vector<PlannedTensor> out;
  out.push_back({"model.embed_tokens", ".weight", Role::Embedding, {s.vocab_size, s.hidden_size}});
  for (uint32_t i = 0; i < s.num_layers; ++i) {
    const std::string layer = "model.layers." + std::to_string(i);
    out.push_back({layer + ".input_layernorm", ".weight", Role::Norm, {s.hidden_size}});
    for (const char* module : kModules) {
      const auto [rows, cols] = module_shape(s, module);
      out.push_back({layer + "." + module, ".weight", Role::Linear, {rows, cols}});
      // The std::string makes the comparisons below compare text. With the bare const char* they
      // would compare addresses.
      const std::string m = module;
      // Only the query, key and value projections carry a bias; o_proj and the MLP have none.
      if (m == "self_attn.q_proj" || m == "self_attn.k_proj" || m == "self_attn.v_proj") {
        out.push_back({layer + "." + module, ".bias", Role::Bias, {rows}});
      }
    }
    out.push_back({layer + ".post_attention_layernorm", ".weight", Role::Norm, {s.hidden_size}});
  }
  out.push_back({"model.norm", ".weight", Role::Norm, {s.hidden_size}});

  // u is the number of patches merged into one, 4 for a merge size of 2. The first factor is
  // widened so that the product is computed in 64 bits.
  const uint64_t c = j.vision_hidden, p = j.patch_size, u = uint64_t{j.merge_size} * j.merge_size;
  // Output channels come first and the 3 input channels second, unlike the audio convolutions,
  // which keep the input channels last.
  out.push_back({"visual.patch_embed.proj", ".weight", Role::Dense, {c, 3, j.temporal_patch_size, p, p}});
  for (uint32_t b = 0; b < j.vision_depth; ++b) {
    const std::string block = "visual.blocks." + std::to_string(b);
    out.push_back({block + ".norm1", ".weight", Role::Norm, {c}});
    out.push_back({block + ".norm2", ".weight", Role::Norm, {c}});
    // Query, key and value share one matrix stacked by rows, so c = 32 gives 96 rows and 32
    // columns.
    vision_linear(out, block + ".attn.qkv", 3 * c, c);
    vision_linear(out, block + ".attn.proj", c, c);
    vision_linear(out, block + ".mlp.gate_proj", j.vision_intermediate, c);
    vision_linear(out, block + ".mlp.up_proj", j.vision_intermediate, c);
    vision_linear(out, block + ".mlp.down_proj", c, j.vision_intermediate);
  }
  out.push_back({"visual.merger.ln_q", ".weight", Role::Norm, {c}});
  // Works on the merged patches laid end to end: c = 32 and u = 4 give 128 values. The next layer
  // takes them to the text model's hidden_size, which the config repeats as out_hidden_size.
  vision_linear(out, "visual.merger.mlp.0", c * u, c * u);
  vision_linear(out, "visual.merger.mlp.2", s.hidden_size, c * u);
  out.push_back({"multi_vector_projector", ".weight", Role::Linear, {j.projector_dim, s.hidden_size}});
  out.push_back({"multi_vector_projector", ".bias", Role::Bias, {j.projector_dim}});
  return out;
}

Json config_jina_v4(const ModelFolderRecipe& recipe) {
  const ModelShape& s = recipe.shape;
  const JinaV4Settings& j = recipe.jina_v4;
  Json text = {{"hidden_size", s.hidden_size},
               {"num_hidden_layers", s.num_layers},
               {"num_attention_heads", s.num_heads},
               {"num_key_value_heads", s.num_kv_heads},
               {"intermediate_size", s.intermediate_size},
               {"vocab_size", s.vocab_size},
               {"rms_norm_eps", 1e-6},
               {"rope_theta", 10000.0},
               {"max_position_embeddings", s.max_position_embeddings}};
  // Left out when the recipe gives no sections, so the config then has no rope_scaling key at all.
  if (!j.mrope_section.empty()) text["rope_scaling"] = {{"type", "mrope"}, {"mrope_section", j.mrope_section}};
  Json vision = {{"depth", j.vision_depth},
                 {"hidden_size", j.vision_hidden},
                 {"num_heads", j.vision_heads},
                 {"intermediate_size", j.vision_intermediate},
                 {"out_hidden_size", s.hidden_size},
                 {"fullatt_block_indexes", j.fullatt_blocks},
                 {"window_size", j.window_size},
                 {"patch_size", j.patch_size},
                 {"spatial_patch_size", j.patch_size},
                 {"temporal_patch_size", j.temporal_patch_size},
                 {"spatial_merge_size", j.merge_size},
                 {"in_channels", 3}};
  Json c = Json::object();
  c["architectures"] = Json::array({"JinaEmbeddingsV4Model"});
  c["model_type"] = "qwen2_5_vl";
  c["text_config"] = std::move(text);
  c["vision_config"] = std::move(vision);
  c["matryoshka_dims"] = j.matryoshka_dims;
  // The special ids count back from the end of the vocabulary. A size of 1000 gives 994, 995, 996
  // and, for vision_token_id, 993; vocab_size must be at least 7 or the lowest would fall below
  // zero.
  c["vision_start_token_id"] = s.vocab_size - 6;
  c["vision_end_token_id"] = s.vocab_size - 5;
  c["image_token_id"] = s.vocab_size - 4;
  c["vision_token_id"] = s.vocab_size - 7;
  c["multi_vector_projector_dim"] = j.projector_dim;
  c["single_vector_pool_strategy"] = "mean";
  // Spelled out separately from kTasks, so a change to either list must be made in both for the
  // adapters to match.
  c["task_names"] = Json::array({"retrieval", "text-matching", "code"});
  c["torch_dtype"] = torch_dtype(recipe.dtype);
  return c;
}

// Builds all tensors in memory, drops the omitted ones, writes the shard and its config, and only
// then hands the tensors to the folder. folder.dir must be set beforehand.
void write_jina_v4_adapters(const ModelFolderRecipe& recipe, Random& random, ModelFolder& folder) {
  const JinaV4Settings& j = recipe.jina_v4;
  const ModelShape& s = recipe.shape;
  const std::string shard = "adapters/adapter_model.safetensors";
  std::vector<BuiltTensor> made;
  auto add_pair = [&](const std::string& prefix, uint64_t out, uint64_t in, const std::string& task) {
    // A maps the input down to lora_r and B maps it up to the output, so B times A has the shape
    // of the adapted weight. With lora_r = 4 and a 64 by 128 projection, A is 4 by 128 and B is 64
    // by 4.
    const PlannedTensor a{prefix + ".lora_A." + task, ".weight", Role::Linear, {j.lora_r, in}};
    const PlannedTensor b{prefix + ".lora_B." + task, ".weight", Role::Linear, {out, j.lora_r}};
    for (const PlannedTensor* t : {&a, &b}) {
      BuiltTensor built{t->stem + t->suffix, dtype_name(recipe.dtype), t->shape, {}, {}, shard};
      built.bytes = encode_floats(random_values(random, *t), recipe.dtype, &built.values);
      made.push_back(std::move(built));
    }
  };
  // Each module gets a pair per task: two layers make 2 * 7 * 3 * 2 = 84 tensors, and the
  // projector adds 6 more.
  for (uint32_t i = 0; i < s.num_layers; ++i) {
    for (const char* module : kModules) {
      const auto [out, in] = module_shape(s, module);
      for (const char* task : kTasks) {
        // These names carry a longer prefix than the "model.layers." of plan_jina_v4, so a reader
        // must map one to the other.
        add_pair("base_model.model.model.language_model.layers." + std::to_string(i) + "." + module, out, in, task);
      }
    }
  }
  for (const char* task : kTasks) add_pair("base_model.model.multi_vector_projector", j.projector_dim, s.hidden_size, task);
  // Adds tensors under arbitrary names, each a single 0.5. They take no random draws, so the
  // others keep their values.
  for (const std::string& name : j.adapter_extra_names) {
    BuiltTensor extra{name, dtype_name(recipe.dtype), {1, 1}, {}, {}, shard};
    extra.bytes = encode_floats({0.5f}, recipe.dtype, &extra.values);
    made.push_back(std::move(extra));
  }
  // Removal comes after generation, so an omitted tensor has already used its draws and the rest
  // stay the same. Names must match in full, including ".weight", and the extra tensors can be
  // removed too.
  std::erase_if(made, [&](const BuiltTensor& t) { return j.adapter_omit.contains(t.name); });

  SafetensorsWriter writer;
  for (const BuiltTensor& t : made) writer.add(t.name, t.dtype, t.shape, t.bytes);
  writer.write(folder.dir / shard);
  Json config = {{"r", j.lora_r},
                 {"lora_alpha", j.lora_alpha},
                 {"peft_type", "LORA"},
                 {"target_modules", Json::array({"q_proj", "k_proj", "v_proj", "o_proj", "gate_proj", "up_proj",
                                                 "down_proj", "multi_vector_projector"})}};
  // A null removes a key and any other value replaces or adds one: {"r": null, "lora_alpha": 8}
  // drops r and sets lora_alpha to 8. This changes the file alone; the tensors keep the rank from
  // lora_r.
  for (const auto& [key, value] : j.adapter_config.items()) {
    if (value.is_null()) {
      config.erase(key);
    } else {
      config[key] = value;
    }
  }
  write_bytes(folder.dir / "adapters/adapter_config.json", config.dump(2));
  // Comes after the shard is written because the move takes the bytes out of made.
  for (BuiltTensor& t : made) folder.tensors.push_back(std::move(t));
}

}  // namespace testkit::detail
