// The audio encoder of Gemma 4 folders: the conformer tower with its embed_audio projection (or
// the unified variant's projection alone), the audio_config section and the feature extractor's
// section of processor_config.json.

#include <fstream>
#include <sstream>

#include "model_folder_plan.h"
#include "testkit/safetensors_writer.h"

namespace testkit::detail {
namespace {

// Turns the audio settings of a recipe into planned tensors, config keys and a processor section.
// plan_gemma4_audio appends to a list the caller has begun and config_gemma4_audio adds to the
// caller's config, while write_audio_processor works on the folder on disk. All three dereference
// recipe.audio, so it must be set; plan_gemma4 and config_gemma4 test it before they call in. The
// unified flag ends each of the three early, so most tower settings matter only without it. An
// empty clipped_stems selects every projection for clip tensors, not none.
bool clips(const AudioSettings& a, const std::string& stem) {
  return a.clipped && a.write_clip_tensors && (a.clipped_stems.empty() || a.clipped_stems.contains(stem));
}

// Passes the bare stem to clips, not the prefix, so one name in clipped_stems picks that
// projection in every layer and in both feed-forward blocks.
void clippable(const AudioSettings& a, std::vector<PlannedTensor>& out, const std::string& prefix,
               const std::string& stem, uint64_t rows, uint64_t cols) {
  add_clippable(out, prefix, stem, rows, cols, clips(a, stem));
}

// Each halving rounds up: 128 gives 64 and then 32, while 5 gives 3 and then 2. The result is the
// number of mel bins left after the two subsampling layers.
uint64_t halved_twice(uint64_t n) { return ((n + 1) / 2 + 1) / 2; }

}  // namespace

// Without the unified flag, conv_channels needs at least two entries, since at() throws on a
// shorter list, and num_heads must not be zero because it divides below.
void plan_gemma4_audio(const ModelFolderRecipe& recipe, std::vector<PlannedTensor>& out) {
  const AudioSettings& a = *recipe.audio;
  const uint64_t text = recipe.shape.hidden_size;
  if (a.unified) {
    // Zero means that no explicit width was given, so the embedding size is used.
    const uint64_t in = a.embedder_input ? a.embedder_input : a.audio_embed_dim;
    out.push_back({"embed_audio.embedding_projection", ".weight", Role::Linear, {text, in}});
    return;
  }
  const uint64_t d = a.hidden_size, ffw = a.ffw_size;
  const uint64_t c0 = a.conv_channels.at(0), c1 = a.conv_channels.at(1);
  const std::string s = "audio_tower.subsample_conv_projection";
  // Convolution shapes put output channels first and input channels last. That is why layer1 ends
  // in c0, the channel count that layer0 puts out.
  out.push_back({s + ".layer0.conv", ".weight", Role::Param, {c0, 3, 3, 1}});
  out.push_back({s + ".layer0.norm", ".weight", Role::Norm, {c0}});
  out.push_back({s + ".layer1.conv", ".weight", Role::Param, {c1, 3, 3, c0}});
  out.push_back({s + ".layer1.norm", ".weight", Role::Norm, {c1}});
  // The input width is the remaining bins times the channels: 128 mel bins with c1 = 32 give 32 *
  // 32 = 1024 columns.
  out.push_back({s + ".input_proj_linear", ".weight", Role::Dense, {d, halved_twice(a.mel_bins) * c1}});
  for (uint32_t i = 0; i < a.num_layers; ++i) {
    const std::string l = "audio_tower.layers." + std::to_string(i);
    for (const char* proj : {"q_proj", "k_proj", "v_proj", "post"}) clippable(a, out, l + ".self_attn", proj, d, d);
    out.push_back({l + ".self_attn.relative_k_proj", ".weight", Role::Dense, {d, d}});
    // One factor per channel of a single head, so d = 1024 with 8 heads gives 128. The suffix is
    // empty because the name ends here, without ".weight".
    out.push_back({l + ".self_attn.per_dim_scale", "", Role::Param, {d / a.num_heads}});
    out.push_back({l + ".lconv1d.pre_layer_norm", ".weight", Role::Norm, {d}});
    // The output is twice as wide as the d channels of the convolution that follows, the shape of
    // a gated unit in which one half scales the other.
    clippable(a, out, l + ".lconv1d", "linear_start", 2 * d, d);
    out.push_back({l + ".lconv1d.depthwise_conv1d", ".weight", Role::Param, {d, a.conv_kernel_size, 1}});
    out.push_back({l + ".lconv1d.conv_norm", ".weight", Role::Norm, {d}});
    clippable(a, out, l + ".lconv1d", "linear_end", d, d);
    for (const char* ff : {"feed_forward1", "feed_forward2"}) {
      const std::string f = l + "." + ff;
      out.push_back({f + ".pre_layer_norm", ".weight", Role::Norm, {d}});
      clippable(a, out, f, "ffw_layer_1", ffw, d);
      clippable(a, out, f, "ffw_layer_2", d, ffw);
      out.push_back({f + ".post_layer_norm", ".weight", Role::Norm, {d}});
    }
    for (const char* norm : {"norm_pre_attn", "norm_post_attn", "norm_out"}) {
      out.push_back({l + "." + norm, ".weight", Role::Norm, {d}});
    }
  }
  // Tracks the width that leaves the tower, so that the embedding projection at the end fits
  // whichever layer is last.
  uint64_t width = d;
  // Both settings are needed. With write_output_proj off, the tensors are left out and width stays
  // d, yet config_gemma4_audio still writes output_proj_dims.
  if (a.output_proj_dims && a.write_output_proj) {
    width = *a.output_proj_dims;
    out.push_back({"audio_tower.output_proj", ".weight", Role::Dense, {width, d}});
    out.push_back({"audio_tower.output_proj", ".bias", Role::Bias, {width}});
  }
  out.push_back({"embed_audio.embedding_projection", ".weight", Role::Linear,
                 {text, a.embedder_input ? a.embedder_input : width}});
}

void config_gemma4_audio(const ModelFolderRecipe& recipe, Json& config) {
  const AudioSettings& a = *recipe.audio;
  config["audio_token_id"] = 258881;
  if (a.unified) {
    // Replaces the value config_gemma4 has already set, so this must run after that assignment.
    config["architectures"] = Json::array({"Gemma4UnifiedForConditionalGeneration"});
    config["audio_config"] = {{"audio_embed_dim", a.audio_embed_dim},
                              {"audio_samples_per_token", a.audio_embed_dim},
                              {"output_proj_dims", a.audio_embed_dim},
                              {"rms_norm_eps", 1e-6}};
    return;
  }
  Json section = {{"model_type", "gemma4_audio"},
                  {"hidden_size", a.hidden_size},
                  {"num_hidden_layers", a.num_layers},
                  {"num_attention_heads", a.num_heads},
                  {"subsampling_conv_channels", a.conv_channels},
                  {"conv_kernel_size", a.conv_kernel_size},
                  {"attention_chunk_size", a.chunk_size},
                  {"attention_context_left", a.context_left},
                  {"attention_context_right", a.context_right},
                  {"attention_logit_cap", 50.0},
                  {"attention_invalid_logits_value", -1.0e9},
                  {"residual_weight", 0.5},
                  {"use_clipped_linears", a.clipped},
                  {"rms_norm_eps", 1e-6},
                  {"gradient_clipping", 1.0e10}};
  if (a.output_proj_dims) section["output_proj_dims"] = *a.output_proj_dims;
  config["audio_config"] = std::move(section);
}

void write_audio_processor(const std::filesystem::path& dir, const ModelFolderRecipe& recipe) {
  const AudioSettings& a = *recipe.audio;
  if (a.unified) return;  // the unified variant reads no processor file for audio
  Json processor = Json::object();
  const auto path = dir / "processor_config.json";
  // Existing sections of the file are kept by parsing it first; a missing file starts from an
  // empty object. The stream lives only as long as this if statement, so the file is closed before
  // write_bytes opens the same path.
  if (std::ifstream in(path); in.good()) {
    std::stringstream text;
    text << in.rdbuf();
    processor = Json::parse(text.str());
  }
  // Replaces the whole section if one was there. At 16000 samples per second the 20 ms frame is
  // 320 samples and the 10 ms hop 160, and 8000 Hz is the highest frequency that rate can carry.
  processor["feature_extractor"] = {{"feature_size", a.mel_bins}, {"sampling_rate", 16000},
                                    {"frame_length_ms", 20.0},     {"hop_length_ms", 10.0},
                                    {"min_frequency", 0.0},        {"max_frequency", 8000.0},
                                    {"mel_floor", 0.001}};
  write_bytes(path, processor.dump(2));
}

}  // namespace testkit::detail
