#pragma once
// The image and audio encoders a generator loads beside its text model: one bundle variant per
// kind of encoder, each holding the weights, the projection into the text embeddings and the
// preprocessing settings a request needs. Loading never fails the model: a missing section in
// config.json means no encoder (silently); any other problem is one WARN and no bundle, so the
// model stays text-only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "tessel/models/arch/architecture.h"
#include "tessel/models/gemma3/vision/tower.h"
#include "tessel/models/gemma4/preprocessor.h"
#include "tessel/models/gemma4/vision/tower.h"
#include "tessel/models/gemma4/vision/unified.h"
#include "tessel/models/gemma4_audio/prompt_embeds.h"
#include "tessel/models/gemma4_audio/unified.h"
#include "tessel/models/qwen3_vl_moe/image_preprocess.h"
#include "tessel/models/qwen3_vl_moe/vision.h"

namespace tessel::server::engine {

// The encoder-free Gemma 4 variant: patches go straight into the embedder; the processor holds
// its patch, pooling and budget settings with a plain 1/255 rescale.
struct Gemma4UnifiedVision {
  models::gemma4::vision::UnifiedVisionEmbedder embedder;
  models::gemma4::Gemma4ImageProcessor processor;
};

struct Gemma4Vision {
  models::gemma4::vision::VisionModel tower;
  models::gemma4::vision::MultimodalEmbedder embedder;
  models::gemma4::Gemma4ImageProcessor processor;
};

using Gemma3Vision = models::gemma3::vision::Gemma3Vision;

// The image block ids come from the model's configuration, not from the published checkpoint's
// numbers, so a model with its own vocabulary layout still finds its placeholders.
struct Qwen3VlVision {
  models::qwen3_vl_moe::Qwen3VlMoeVision tower;
  models::qwen3_vl_moe::Qwen3VlImageConfig image;
  uint32_t vision_start_id = 151652;
  uint32_t image_pad_id = 151655;
  uint32_t vision_end_id = 151653;
};

using VisionBundle = std::variant<Gemma4UnifiedVision, Gemma4Vision, Gemma3Vision, Qwen3VlVision>;

struct Gemma4UnifiedAudio {
  models::gemma4::audio::UnifiedAudioEmbedder embedder;  // its config holds the audio token id
};

using Gemma4Audio = models::gemma4::audio::AudioParts;

using AudioBundle = std::variant<Gemma4UnifiedAudio, Gemma4Audio>;

// The model's signature in multimodal-cache keys: its id and the canonical path of the folder it
// was loaded from, so an id re-pointed at another snapshot never reads the old one's outputs.
uint64_t media_model_signature(const std::string& model_id, const std::filesystem::path& snapshot);

// The vision encoder of a Qwen3-VL-MoE, Gemma 3 or Gemma 4 snapshot; nothing for other families,
// for a snapshot without a vision section, and after a logged failure.
std::optional<VisionBundle> load_vision_bundle(const std::filesystem::path& snapshot,
                                               models::arch::Architecture::Kind kind, const std::string& model_id);

// The audio encoder of a Gemma 4 snapshot; nothing otherwise, as above.
std::optional<AudioBundle> load_audio_bundle(const std::filesystem::path& snapshot,
                                             models::arch::Architecture::Kind kind, const std::string& model_id);

}  // namespace tessel::server::engine
