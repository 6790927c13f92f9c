#pragma once
// Qwen3-VL-MoE generation with one image: the tower's soft tokens written over the prompt's
// image placeholders, three-axis positions that lay the image tokens on their 2-D grid, a chunked
// prefill over the embeddings that adds each deepstack feature to the output of its layer at the
// image rows, then the family's token loop at positions that continue after the largest prompt
// position while the caches count tokens. No prompt cache is consulted or filled.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/models/qwen3_vl_moe/model.h"
#include "tessel/models/qwen3_vl_moe/vision.h"
#include "tessel/models/text_generation/generate.h"

namespace tessel::models::qwen3_vl_moe {

// The prompt's positions: text before the image counts up on all axes; the image's merged
// tokens get (s + frame, s + row, s + column); text after continues from one past the largest.
Result<RopeIndex3D> image_rope_index(std::span<const uint32_t> ids, uint64_t image_token_id,
                                     const std::array<uint64_t, 3>& grid_thw, uint64_t merge_size);

// The chunked prefill over embeddings [1, L, hidden] at `positions`; deepstack[k] rows are added
// to layer k's output at the image rows [span_start, span_start + span_len). The logits of the
// last position.
Result<mlx::Array> forward_embeds_chunked(const Qwen3VlMoeText& model, const mlx::Array& embeddings,
                                          const RopeIndex3D& positions, std::vector<kv_quant::KvCache>& caches,
                                          size_t span_start, size_t span_len, const std::vector<mlx::Array>& deepstack,
                                          mlx::Device device);

ProbeStep make_step(uint32_t id, const tokenizer::Tokenizer* tokenizer);

struct ImageInput {
  const VisionOutput* vision = nullptr;
  std::array<uint64_t, 3> grid_thw = {1, 0, 0};
  uint64_t image_token_id = 151655;
  uint64_t merge_size = 2;
};

// args.prompt holds the image block already spliced in; args.kv_quant, max_ctx_override, stop
// ids, callback, constraint, sampling, penalties and history as for text generation.
Result<std::vector<ProbeStep>> generate_image(const Qwen3VlMoeText& model, GenerateArgs& args,
                                              const ImageInput& image);

}  // namespace tessel::models::qwen3_vl_moe
