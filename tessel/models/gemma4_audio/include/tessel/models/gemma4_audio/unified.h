#pragma once
// The unified Gemma 4 variant's audio input has no tower: the 16 kHz waveform is cut into chunks
// of audio_samples_per_token samples, and each chunk becomes one soft token through the
// weightless RMS norm and projection of the "embed_audio" embedder.

#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/models/gemma4/model.h"
#include "tessel/models/gemma4/vision/multimodal_embedder.h"
#include "tessel/models/gemma4_audio/config.h"

namespace tessel::models::gemma4::audio {

struct WaveformFrames {
  std::vector<float> samples;  // n_frames chunks one after the other, the last zero-padded
  uint64_t n_frames = 0;
};

// ceil(n / s) chunks of s samples (s = 1 when 0 or 1); nothing is normalised or windowed.
WaveformFrames extract_waveform_frames(std::span<const float> samples, uint64_t samples_per_token);

struct UnifiedAudioEmbedder {
  vision::MultimodalEmbedder embedder;
  UnifiedAudioConfig config;

  // The chunks as [1, n_frames, audio_embed_dim] -> [1, n_frames, projection width].
  Result<mlx::Array> forward(std::span<const float> samples, uint64_t n_frames, mlx::Device device) const;
};

// The embedder with its widths checked against the configuration: output_proj_dims, then
// audio_embed_dim, then the chunk length must all be the projection's input width (Error::Loader).
Result<UnifiedAudioEmbedder> load_unified_audio_embedder(const std::filesystem::path& model_dir,
                                                         const UnifiedAudioConfig& config);

// As build_audio_inputs_embeds, with the placeholder count checked against n_frames before any
// work.
Result<std::pair<mlx::Array, mlx::Array>> build_unified_audio_inputs_embeds(const Gemma4Text& text,
                                                                            const UnifiedAudioEmbedder& embedder,
                                                                            std::span<const float> samples,
                                                                            uint64_t n_frames, uint32_t audio_token_id,
                                                                            std::span<const uint32_t> ids,
                                                                            mlx::Device device);

}  // namespace tessel::models::gemma4::audio
