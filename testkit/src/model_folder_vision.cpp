// The image encoders of Gemma folders: the Gemma 4 vision tower (or the unified variant's
// encoder-free embedder) with its embed_vision projection, and the Gemma 3 SigLIP-style tower
// with its multimodal projector; each with its config.json section and processor file.

#include "model_folder_plan.h"
#include "testkit/safetensors_writer.h"

namespace testkit::detail {
namespace {

// Appends the image encoder's tensors to a list the caller owns, adds the matching keys to its
// config and writes the processor file. For Gemma 4, v.unified chooses between the embedder and
// the full tower; the plan and the config each test it and have to choose alike. The tower's
// attention and MLP projections go through clippable, which uses clips to decide on clamp bounds
// and add_clippable to add the tensors. Gemma 3 has no clamp bounds and pairs most weights with a
// bias. recipe.vision must hold a value before the plan, config or processor functions are called.
bool clips(const VisionSettings& v, const std::string& stem) {
  return v.clipped && v.write_clip_tensors && (v.clipped_stems.empty() || v.clipped_stems.contains(stem));
}

// The stem tested is the short one, without layer or prefix, so a choice holds for all layers:
// clipped_stems {"q_proj"} gives bounds to q_proj in each layer and to no other projection. An
// empty set means every stem.
void clippable(const VisionSettings& v, std::vector<PlannedTensor>& out, const std::string& prefix,
               const std::string& stem, uint64_t rows, uint64_t cols) {
  add_clippable(out, prefix, stem, rows, cols, clips(v, stem));
}

void plan_unified(const ModelFolderRecipe& recipe, std::vector<PlannedTensor>& out) {
  const VisionSettings& v = *recipe.vision;
  // One input patch covers a whole pooling window. A patch size of 16 and a pooling kernel of 3
  // give a side of 48 and 3 * 48 * 48 = 6912 raw values. The cast keeps the product in 64 bits.
  const uint64_t side = uint64_t{v.patch_size} * v.pooling_kernel_size;
  const uint64_t raw = 3 * side * side, e = v.mm_embed_dim;
  const std::string p = "vision_embedder";
  out.push_back({p + ".patch_dense", ".weight", Role::Dense, {e, raw}});
  out.push_back({p + ".patch_dense", ".bias", Role::Bias, {e}});
  out.push_back({p + ".pos_embedding", "", Role::Param, {2, v.position_embedding_size, e}});
  // patch_ln1 is as wide as the raw pixels because it comes before patch_dense; the other two
  // follow it and have the embedding width.
  for (const auto& [name, width] : {std::pair{"patch_ln1", raw}, std::pair{"patch_ln2", e}, std::pair{"pos_norm", e}}) {
    out.push_back({p + "." + name, ".weight", Role::Norm, {width}});
    out.push_back({p + "." + name, ".bias", Role::Bias, {width}});
  }
  // Linear, not Dense: unlike the rest of the embedder, this projection into the decoder's width
  // is open to quantization.
  out.push_back({"embed_vision.embedding_projection", ".weight", Role::Linear, {recipe.shape.hidden_size, e}});
}

}  // namespace

// The weight sits one level deeper, under ".linear", while the bounds hang directly on the stem:
// "x.q_proj.linear.weight" beside "x.q_proj.input_min".
void add_clippable(std::vector<PlannedTensor>& out, const std::string& prefix, const std::string& stem, uint64_t rows,
                   uint64_t cols, bool bounds) {
  const std::string p = prefix + "." + stem;
  out.push_back({p + ".linear", ".weight", Role::Dense, {rows, cols}});
  if (!bounds) return;
  // An empty shape is a scalar, so each bound is a single value. The role puts it near -1 or +1,
  // which keeps every minimum below its maximum.
  out.push_back({p + ".input_min", "", Role::ClipLow, {}});
  out.push_back({p + ".input_max", "", Role::ClipHigh, {}});
  out.push_back({p + ".output_min", "", Role::ClipLow, {}});
  out.push_back({p + ".output_max", "", Role::ClipHigh, {}});
}

void plan_gemma4_vision(const ModelFolderRecipe& recipe, std::vector<PlannedTensor>& out) {
  const VisionSettings& v = *recipe.vision;
  if (v.unified) return plan_unified(recipe, out);
  const uint64_t d = v.hidden_size, hd = v.head_dim, inter = v.intermediate_size;
  const std::string t = "vision_tower";
  // Each row takes one flattened RGB patch, 768 values for a patch size of 16. The ull literal
  // makes the whole product 64-bit.
  out.push_back({t + ".patch_embedder.input_proj", ".weight", Role::Dense, {d, 3ull * v.patch_size * v.patch_size}});
  out.push_back({t + ".patch_embedder.position_embedding_table", "", Role::Param, {2, v.position_embedding_size, d}});
  for (uint32_t i = 0; i < v.num_layers; ++i) {
    const std::string l = t + ".encoder.layers." + std::to_string(i);
    for (const char* norm : {"input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
                             "post_feedforward_layernorm"}) {
      out.push_back({l + "." + norm, ".weight", Role::Norm, {d}});
    }
    // Rows follow from heads times head_dim, so d need not be their product, and keys and values
    // may have fewer heads than queries.
    clippable(v, out, l + ".self_attn", "q_proj", v.num_heads * hd, d);
    clippable(v, out, l + ".self_attn", "k_proj", v.num_kv_heads * hd, d);
    clippable(v, out, l + ".self_attn", "v_proj", v.num_kv_heads * hd, d);
    clippable(v, out, l + ".self_attn", "o_proj", d, v.num_heads * hd);
    out.push_back({l + ".self_attn.q_norm", ".weight", Role::Norm, {hd}});
    out.push_back({l + ".self_attn.k_norm", ".weight", Role::Norm, {hd}});
    clippable(v, out, l + ".mlp", "gate_proj", inter, d);
    clippable(v, out, l + ".mlp", "up_proj", inter, d);
    clippable(v, out, l + ".mlp", "down_proj", d, inter);
  }
  // The pair exists only when standardize is set, and the config reports the same flag. Scale
  // keeps std_scale near 1, so it hardly changes the size of the features.
  if (v.standardize) {
    out.push_back({t + ".std_bias", "", Role::Bias, {d}});
    out.push_back({t + ".std_scale", "", Role::Scale, {d}});
  }
  out.push_back({"embed_vision.embedding_projection", ".weight", Role::Linear, {recipe.shape.hidden_size, d}});
}

// Adds to a config that already exists. The unified branch replaces its architectures entry, so it
// has to run after the text part has set one, or its own value would be lost.
void config_gemma4_vision(const ModelFolderRecipe& recipe, Json& config) {
  const VisionSettings& v = *recipe.vision;
  if (v.unified) {
    config["architectures"] = Json::array({"Gemma4UnifiedForConditionalGeneration"});
    // model_patch_size is the same product as side in plan_unified, and mm_embed_dim is the e used
    // for the shapes there.
    config["vision_config"] = {{"mm_embed_dim", v.mm_embed_dim},
                               {"mm_posemb_size", v.position_embedding_size},
                               {"model_patch_size", v.patch_size * v.pooling_kernel_size},
                               {"patch_size", v.patch_size},
                               {"pooling_kernel_size", v.pooling_kernel_size},
                               {"num_soft_tokens", v.max_soft_tokens},
                               {"output_proj_dims", v.mm_embed_dim},
                               {"rms_norm_eps", 1e-6}};
    return;
  }
  // use_clipped_linears follows v.clipped alone. With write_clip_tensors off, or with only some
  // stems in clipped_stems, the config still announces clipping while bounds are missing from the
  // tensors.
  config["vision_config"] = {{"model_type", "gemma4_vision"},
                             {"hidden_size", v.hidden_size},
                             {"intermediate_size", v.intermediate_size},
                             {"num_hidden_layers", v.num_layers},
                             {"num_attention_heads", v.num_heads},
                             {"num_key_value_heads", v.num_kv_heads},
                             {"head_dim", v.head_dim},
                             {"patch_size", v.patch_size},
                             {"position_embedding_size", v.position_embedding_size},
                             {"pooling_kernel_size", v.pooling_kernel_size},
                             {"default_output_length", v.max_soft_tokens},
                             {"rms_norm_eps", 1e-6},
                             {"rope_parameters", {{"rope_theta", 100.0}}},
                             {"use_clipped_linears", v.clipped},
                             {"standardize", v.standardize}};
}

void plan_gemma3_vision(const ModelFolderRecipe& recipe, std::vector<PlannedTensor>& out) {
  const VisionSettings& v = *recipe.vision;
  const uint64_t d = v.hidden_size, p = v.patch_size, inter = v.intermediate_size;
  // Patches along one edge, rounded down: an image size of 224 and a patch size of 14 give 16,
  // hence 256 rows in the position table.
  const uint64_t side = v.image_size / v.patch_size;
  const std::string t = "vision_tower.vision_model";
  // A convolution kernel with the colour channels last: [out, height, width, 3].
  out.push_back({t + ".embeddings.patch_embedding", ".weight", Role::Dense, {d, p, p, 3}});
  out.push_back({t + ".embeddings.patch_embedding", ".bias", Role::Bias, {d}});
  out.push_back({t + ".embeddings.position_embedding", ".weight", Role::Param, {side * side, d}});
  for (uint32_t i = 0; i < v.num_layers; ++i) {
    const std::string l = t + ".encoder.layers." + std::to_string(i);
    for (const char* norm : {"layer_norm1", "layer_norm2"}) {
      out.push_back({l + "." + norm, ".weight", Role::Norm, {d}});
      out.push_back({l + "." + norm, ".bias", Role::Bias, {d}});
    }
    // All four projections are square, as this tower has no head_dim of its own; the heads divide
    // d among them.
    for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
      out.push_back({l + ".self_attn." + proj, ".weight", Role::Dense, {d, d}});
      out.push_back({l + ".self_attn." + proj, ".bias", Role::Bias, {d}});
    }
    out.push_back({l + ".mlp.fc1", ".weight", Role::Dense, {inter, d}});
    out.push_back({l + ".mlp.fc1", ".bias", Role::Bias, {inter}});
    out.push_back({l + ".mlp.fc2", ".weight", Role::Dense, {d, inter}});
    out.push_back({l + ".mlp.fc2", ".bias", Role::Bias, {d}});
  }
  out.push_back({t + ".post_layernorm", ".weight", Role::Norm, {d}});
  out.push_back({t + ".post_layernorm", ".bias", Role::Bias, {d}});
  // Stored as w and used as 1 + w, unlike the tower's own norms.
  out.push_back({"multi_modal_projector.mm_soft_emb_norm", ".weight", Role::ShiftedNorm, {d}});
  // The shape is [in, out], the reverse of the linears above. The name already ends in "_weight",
  // so the suffix is empty.
  out.push_back({"multi_modal_projector.mm_input_projection_weight", "", Role::Dense, {d, recipe.shape.hidden_size}});
}

void config_gemma3_vision(const ModelFolderRecipe& recipe, Json& config) {
  const VisionSettings& v = *recipe.vision;
  config["vision_config"] = {{"model_type", "siglip_vision_model"},
                             {"hidden_size", v.hidden_size},
                             {"intermediate_size", v.intermediate_size},
                             {"num_hidden_layers", v.num_layers},
                             {"num_attention_heads", v.num_heads},
                             {"patch_size", v.patch_size},
                             {"image_size", v.image_size},
                             {"layer_norm_eps", 1e-6}};
  // This key belongs to the top level of the config, not to vision_config.
  config["mm_tokens_per_image"] = v.mm_tokens_per_image;
}

void write_vision_processor(const std::filesystem::path& dir, const ModelFolderRecipe& recipe) {
  const VisionSettings& v = *recipe.vision;
  // Gemma 4 keeps its image settings in a section of processor_config.json. The audio encoder
  // merges its own section into that file, so this one has to be written first.
  if (recipe.family == ModelFamily::Gemma4) {
    const Json processor = {{"image_processor",
                             {{"patch_size", v.patch_size},
                              {"max_soft_tokens", v.max_soft_tokens},
                              {"pooling_kernel_size", v.pooling_kernel_size},
                              {"rescale_factor", 1.0 / 255.0},
                              {"do_normalize", false}}}};
    write_bytes(dir / "processor_config.json", processor.dump(2));
    return;
  }
  // 0 means not set and falls back to the tower's image size. Any other value lets the processor
  // file name a size that differs from the one the position table was planned for.
  const uint32_t size = v.processor_image_size ? v.processor_image_size : v.image_size;
  // Rescaling brings a pixel from 0..255 to 0..1, and the mean and deviation of 0.5 then spread it
  // over -1..1: 255 becomes 1.0 and then (1.0 - 0.5) / 0.5 = 1, while 0 becomes -1.
  const Json preprocessor = {{"size", {{"height", size}, {"width", size}}},
                             {"image_mean", {0.5, 0.5, 0.5}},
                             {"image_std", {0.5, 0.5, 0.5}},
                             {"rescale_factor", 1.0 / 255.0}};
  write_bytes(dir / "preprocessor_config.json", preprocessor.dump(2));
}

}  // namespace testkit::detail
