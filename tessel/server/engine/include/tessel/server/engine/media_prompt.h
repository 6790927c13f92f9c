#pragma once
// Image and audio input of Gemma 3 and Gemma 4 requests: each image or the clip becomes a block
// of placeholder tokens in the prompt, and the encoder outputs stand at those placeholders in
// the prompt's input embeddings. Runs on the generation's worker thread under the generation
// lock.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/models/arch/architecture.h"
#include "tessel/models/multimodal_cache/cache.h"
#include "tessel/server/engine/media_bundles.h"

namespace tessel::server::engine {

// The tokens that open a user turn in the Gemma vocabularies: image blocks go after the last.
inline constexpr std::array<uint32_t, 3> kGemmaUserTurnMarker = {105, 2364, 107};
// The tokens that open a user turn in the Qwen vocabulary.
inline constexpr std::array<uint32_t, 3> kQwenUserTurnMarker = {151644, 872, 198};

struct PlaceholderIds {
  uint32_t begin = 0;
  uint32_t placeholder = 0;
  uint32_t end = 0;
};

// The tokens the pictures' blocks add to a prompt, each picture read and prepared as the run
// prepares it; "image {i}: " and the reason for the first picture the model cannot take (and
// for more than one picture to a model that takes one).
common::Result<uint64_t, std::string> image_prompt_tokens(const VisionBundle& vision,
                                                          std::span<const std::string> images,
                                                          std::optional<size_t> image_max_tokens);

// [begin, n x placeholder, end].
std::vector<uint32_t> placeholder_block(const PlaceholderIds& ids, uint64_t n);

// The augmented prompt of a multimodal request and its input embeddings (with the companion ids
// array the builders return).
struct MediaPrompt {
  std::vector<uint32_t> prompt;
  mlx::Array embeddings;
  mlx::Array ids;
};

struct ImagePromptSettings {
  std::optional<size_t> image_max_tokens;
  bool use_gpu = false;
  models::multimodal_cache::MultimodalCache* mm_cache = nullptr;  // null: every image is encoded
  uint64_t mm_model_sig = 0;
};

// Gemma 3 or Gemma 4 (either variant) images in request order; the first image that cannot be
// loaded or preprocessed ends the path with its error.
Result<MediaPrompt> build_gemma_image_prompt(const models::arch::Architecture& arch, const VisionBundle& vision,
                                             std::span<const std::string> images, std::span<const uint32_t> prompt_ids,
                                             const ImagePromptSettings& settings);

// A clip's 16 kHz samples and the rate it was decoded at. The clip is a data URI (everything up
// to the last comma is dropped) or bare base64 text of an audio file.
struct DecodedClip {
  std::vector<float> samples_16k;
  uint32_t sample_rate = 0;
};
Result<DecodedClip> decode_audio_clip(std::string_view clip);

// Soft tokens of a clip of `mel_frames` log-mel frames: one per four frames, rounded up.
uint64_t audio_soft_tokens(uint64_t mel_frames);

// One Gemma 4 clip: its block goes right after the prompt's first token.
Result<MediaPrompt> build_gemma_audio_prompt(const models::arch::Architecture& arch, const AudioBundle& audio,
                                             std::string_view clip, std::span<const uint32_t> prompt_ids, bool use_gpu);

}  // namespace tessel::server::engine
