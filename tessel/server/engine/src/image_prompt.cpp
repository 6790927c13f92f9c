/*
 * Prepares image input for a prompt: bounds the soft token budget, loads image bytes, splices
 * token blocks into the prompt ids and runs the Qwen3-VL vision tower. Failures come back as
 * results, with loading problems reported as invalid input and tower problems as other errors.
 */
#include "tessel/server/engine/image_prompt.h"

#include <algorithm>

#include "common/log.h"
#include "tessel/server/image_io/image_io.h"

namespace tessel::server::engine {
namespace {

constexpr const char* kTarget = "tessel_server::engine::image";

using common::LogField;
using common::LogLevel;

}  // namespace

models::gemma4::Gemma4ImageProcessor resolve_gemma4_processor(const models::gemma4::Gemma4ImageProcessor& processor,
                                                              std::optional<size_t> image_max_tokens) {
  if (!image_max_tokens) return processor;
  // The change goes into a copy; the caller's processor keeps its configured limit, which the log
  // below still reads.
  models::gemma4::Gemma4ImageProcessor adjusted = processor;
  const uint64_t requested = *image_max_tokens;
  // Zero becomes 1 and large values stop at the bound; within it, the override may also raise the
  // configured limit.
  adjusted.max_soft_tokens = requested == 0 ? 1 : std::min<uint64_t>(requested, kGemma4MaxSoftTokensBound);
  common::log(LogLevel::Info, kTarget, "image_max_tokens override active (clamped to model safe bound)",
              {LogField::number("requested_max_tokens", requested),
               LogField::number("effective_max_soft_tokens", adjusted.max_soft_tokens),
               LogField::number("config_default", processor.max_soft_tokens)});
  return adjusted;
}

Result<std::vector<uint8_t>> tessel_server_load_image(std::string_view reference) {
  auto bytes = image_io::load_client_image(reference);
  if (!bytes) return common::fail(Error::invalid_input("image load failed: " + bytes.error()));
  return std::move(bytes).value();
}

// Requires index to be below images.size(). The error counts from zero, so the second image is
// reported as "image 1".
Result<std::vector<uint8_t>> load_request_image(std::span<const std::string> images, size_t index) {
  auto bytes = tessel_server_load_image(images[index]);
  if (!bytes.ok()) {
    return common::fail(Error::invalid_input("image " + std::to_string(index) + ": " + bytes.error().display()));
  }
  return bytes;
}

std::vector<uint32_t> splice_image_block(std::span<const uint32_t> prompt,
                                         std::span<const std::vector<uint32_t>> blocks,
                                         std::span<const uint32_t> anchor) {
  // Without an anchor match the blocks go after the first token, or at 0 when the prompt is empty.
  size_t at = prompt.empty() ? 0 : 1;
  // The size check keeps the unsigned subtraction below from wrapping.
  if (!anchor.empty() && anchor.size() <= prompt.size()) {
    // Searches backwards so the last occurrence wins. For prompt {2, 7, 9, 7, 9, 4} and anchor {7,
    // 9}, start is 4, then 3, which matches, so at becomes 5 and the blocks land just before the
    // 4.
    for (size_t start = prompt.size() - anchor.size() + 1; start-- > 0;) {
      if (std::equal(anchor.begin(), anchor.end(), prompt.begin() + static_cast<std::ptrdiff_t>(start))) {
        at = start + anchor.size();
        break;
      }
    }
  }
  size_t total = prompt.size();
  for (const auto& block : blocks) total += block.size();
  std::vector<uint32_t> out;
  out.reserve(total);
  out.insert(out.end(), prompt.begin(), prompt.begin() + static_cast<std::ptrdiff_t>(at));
  for (const auto& block : blocks) out.insert(out.end(), block.begin(), block.end());
  out.insert(out.end(), prompt.begin() + static_cast<std::ptrdiff_t>(at), prompt.end());
  return out;
}

size_t count_id(std::span<const uint32_t> ids, uint32_t id) {
  return static_cast<size_t>(std::count(ids.begin(), ids.end(), id));
}

Result<models::qwen3_vl_moe::VisionOutput> encode_qwen3_vl_image(const models::qwen3_vl_moe::Qwen3VlMoeVision& tower,
                                                                 std::span<const float> pixels,
                                                                 const std::array<uint64_t, 3>& grid_thw,
                                                                 mlx::Device device) {
  auto output = tower.forward(pixels, grid_thw, device);
  if (!output.ok()) return common::fail(Error::other("Qwen3-VL vision tower failed: " + output.error().display()));
  return std::move(output).value();
}

}  // namespace tessel::server::engine
