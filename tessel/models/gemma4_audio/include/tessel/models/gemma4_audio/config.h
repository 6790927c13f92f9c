#pragma once
// The audio settings of a Gemma 4 config.json: "audio_token_id" at the top level and the
// "audio_config" section, for the conformer tower of the standard model and for the unified
// variant's encoder-free embedder. Keys are read one by one and never fail: a missing key, one
// of the wrong JSON kind, or an integer that is not a non-negative JSON integer (12.0 included)
// takes its default.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/loader/config.h"

namespace tessel::models::gemma4::audio {

inline constexpr uint32_t kAudioBeginId = 256000;
inline constexpr uint32_t kAudioEndId = 258883;
inline constexpr uint32_t kDefaultAudioTokenId = 258881;

struct Gemma4AudioConfig {
  uint32_t audio_token_id = kDefaultAudioTokenId;
  std::vector<uint64_t> subsampling_conv_channels = {128, 32};
  std::optional<uint64_t> output_proj_dims;
  uint64_t hidden_size = 1024;
  uint64_t num_hidden_layers = 12;
  uint64_t num_attention_heads = 8;
  uint64_t conv_kernel_size = 5;
  uint64_t attention_chunk_size = 12;
  uint64_t attention_context_left = 13;
  uint64_t attention_context_right = 0;
  float residual_weight = 0.5f;
  float attention_logit_cap = 50.0f;
  float attention_invalid_logits_value = -1.0e9f;
  bool use_clipped_linears = true;
  float rms_norm_eps = 1.0e-6f;
  float gradient_clipping = 1.0e10f;

  // From the whole config.json value: audio_token_id from the top, the rest from
  // "audio_config" (every default when that is not an object).
  static Gemma4AudioConfig from_config_json(const loader::Json& config);
  // Error::Config for what no tower can be built with: no attention heads, heads wider than the
  // layer (a head width of 0), a query block of 0 frames, or a convolution kernel of 0.
  Result<void> check_buildable() const;
};

struct UnifiedAudioConfig {
  uint32_t audio_token_id = kDefaultAudioTokenId;
  uint64_t audio_embed_dim = 640;
  uint64_t audio_samples_per_token = 640;
  uint64_t output_proj_dims = 640;
  float rms_norm_eps = 1.0e-6f;

  static UnifiedAudioConfig from_config_json(const loader::Json& config);
};

// config.json as JSON; "{family}: cannot read {}: {}" and "{family}: malformed config.json at
// {}: {}" (Error::Config) when it cannot be read or parsed.
Result<loader::Json> read_model_config(const std::filesystem::path& model_dir, std::string_view family);
// Whether config.json has an "audio_config" key; any value under it counts, null included.
bool has_audio_section(const loader::Json& config);

}  // namespace tessel::models::gemma4::audio
