#pragma once
// Audio soft tokens in a Gemma 4 prompt: the clip's encoder output written over its run of
// audio_token_id placeholders in the prompt's scaled token embeddings. The clip is encoded on
// every call (audio is never cached), and the placeholders are counted against the encoder's
// output, so the count check comes after encoding.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/models/gemma4/model.h"
#include "tessel/models/gemma4/vision/multimodal_embedder.h"
#include "tessel/models/gemma4_audio/feature_extractor.h"
#include "tessel/models/gemma4_audio/tower.h"

namespace tessel::models::gemma4::audio {

// (embeddings [1, S, hidden] in the text embeddings' element type, ids I32 [S] with 0 at every
// audio position). features [1, T, feature_size] and mask [1, T] (0 at real frames).
Result<std::pair<mlx::Array, mlx::Array>> build_audio_inputs_embeds(const Gemma4Text& text, const AudioEncoder& encoder,
                                                                    const vision::MultimodalEmbedder& embedder,
                                                                    const mlx::Array& features, const mlx::Array& mask,
                                                                    uint32_t audio_token_id,
                                                                    std::span<const uint32_t> ids, mlx::Device device);

// The audio parts of a standard Gemma 4 model, loaded together and shared read-only.
struct AudioParts {
  AudioEncoder encoder;
  vision::MultimodalEmbedder embedder;
  Gemma4AudioFeatureExtractor extractor;
  uint32_t audio_token_id = kDefaultAudioTokenId;
};

// config.json's audio settings, the tower, the "embed_audio" embedder and the feature extractor
// of processor_config.json (every default when the file cannot be read); nothing when config.json
// has no "audio_config". A tower whose output width is not the embedder's input width is
// Error::Loader, so that the model loads without audio rather than failing every clip.
Result<std::optional<AudioParts>> load_audio_parts(const std::filesystem::path& model_dir);

// The prompt of one clip: the prompt's first id (if any), 256000, `soft_tokens` copies of
// audio_token_id, 258883, then the rest of the prompt.
std::vector<uint32_t> audio_prompt_ids(std::span<const uint32_t> prompt, uint64_t soft_tokens, uint32_t audio_token_id);

}  // namespace tessel::models::gemma4::audio
