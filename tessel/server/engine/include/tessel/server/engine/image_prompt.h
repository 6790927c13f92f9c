#pragma once
// The pieces the image and audio prompts of a generation share: the per-image soft-token budget
// of the Gemma 4 processor, the loader of a request's image references, the splice of
// placeholder blocks into a prompt, and the Qwen3-VL vision encoding of one image.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/mlx/dtype.h"
#include "tessel/models/gemma4/preprocessor.h"
#include "tessel/models/qwen3_vl_moe/vision.h"

namespace tessel::server::engine {

// The largest per-image soft-token budget a request may ask of a Gemma 4 model.
inline constexpr uint64_t kGemma4MaxSoftTokensBound = 1120;

// The processor itself without a budget; else a copy whose max_soft_tokens is the budget
// brought within 1..1120 (logged).
models::gemma4::Gemma4ImageProcessor resolve_gemma4_processor(const models::gemma4::Gemma4ImageProcessor& processor,
                                                              std::optional<size_t> image_max_tokens);

// The image bytes of a data URI or base64 text (image_io::load_client_image); "image load
// failed: " and the cause otherwise.
Result<std::vector<uint8_t>> tessel_server_load_image(std::string_view reference);
// The bytes of the request's picture at `index`; a picture that cannot be read is the client's
// mistake (Error::invalid_input) named by its place: "image {index}: image load failed: ...".
Result<std::vector<uint8_t>> load_request_image(std::span<const std::string> images, size_t index);

// The prompt with the blocks, in order, inserted after the last occurrence of `anchor`; after
// the first token when the anchor is empty, longer than the prompt or absent.
std::vector<uint32_t> splice_image_block(std::span<const uint32_t> prompt,
                                         std::span<const std::vector<uint32_t>> blocks,
                                         std::span<const uint32_t> anchor);

// How many entries of `ids` equal `id`.
size_t count_id(std::span<const uint32_t> ids, uint32_t id);

// One preprocessed image through the Qwen3-VL vision tower; every failure is
// "Qwen3-VL vision tower failed: " and the cause.
Result<models::qwen3_vl_moe::VisionOutput> encode_qwen3_vl_image(const models::qwen3_vl_moe::Qwen3VlMoeVision& tower,
                                                                 std::span<const float> pixels,
                                                                 const std::array<uint64_t, 3>& grid_thw,
                                                                 mlx::Device device);

}  // namespace tessel::server::engine
