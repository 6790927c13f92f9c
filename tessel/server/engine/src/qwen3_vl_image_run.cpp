/*
 * Runs a Qwen3-VL request that carries one image: the image is preprocessed into pixels and a
 * grid, encoded by the vision tower or taken from the multimodal cache, and a block of placeholder
 * ids is spliced into the prompt before generation. The run function drives this sequence and
 * passes the encoder down as a callback, so the caching and prompt steps do not depend on the
 * tower. A cache entry is a flat list of arrays, with the image embedding first and the deepstack
 * arrays after it in order. A failure to take handles for the cache is logged and leaves the
 * request's own result untouched.
 */
#include "tessel/server/engine/qwen3_vl_image_run.h"

#include <sstream>

#include "common/log.h"
#include "tessel/mlx/runtime.h"
#include "tessel/models/multimodal_cache/key.h"
#include "tessel/models/qwen3_vl_moe/generate.h"
#include "tessel/models/qwen3_vl_moe/image.h"
#include "tessel/server/engine/image_prompt.h"
#include "tessel/server/engine/media_prompt.h"

namespace tessel::server::engine {
namespace {

constexpr const char* kTarget = "tessel_server::engine::image";

using common::LogField;
using common::LogLevel;
using models::qwen3_vl_moe::VisionOutput;
namespace mmc = models::multimodal_cache;

void warn(std::string message, std::vector<LogField> fields) {
  common::log(LogLevel::Warn, kTarget, std::move(message), std::move(fields));
}

// A second handle on the array and its byte size, or a logged reason not to cache.
std::optional<uint64_t> offer_one(const mlx::Array& array, std::vector<mlx::Array>& handles, const char* what,
                                  std::optional<size_t> deepstack_idx) {
  // The index field appears only for deepstack arrays; the image embedding passes nullopt and logs
  // the error alone.
  auto fields = [&](const Error& error) {
    std::vector<LogField> out;
    if (deepstack_idx) out.push_back(LogField::number("deepstack_idx", *deepstack_idx));
    out.push_back({"error", error.display()});
    return out;
  };
  // The clone goes into the list and the output keeps its own array, so the caller can still
  // return that output once the cache has taken the list.
  auto clone = array.try_clone();
  if (!clone.ok()) {
    warn(std::string("mm_cache: qwen3vl ") + what + " clone failed; not caching", fields(clone.error()));
    return std::nullopt;
  }
  auto bytes = mmc::array_byte_size(*clone);
  if (!bytes.ok()) {
    warn(std::string("mm_cache: qwen3vl ") + what + " byte_size failed; not caching", fields(bytes.error()));
    return std::nullopt;
  }
  // Pushed only after both steps succeeded, so the list and the byte total stay in step.
  handles.push_back(std::move(clone).value());
  return bytes.value();
}

// Stores second handles on every output array, or nothing when one of them cannot be taken.
void offer_to_cache(mmc::MultimodalCache& cache, const mmc::MmCacheKey& key, const VisionOutput& output) {
  std::vector<mlx::Array> handles;
  uint64_t total = 0;
  // The embedding must go in first: a later hit reads the front element as the embedding and the
  // rest as deepstack.
  auto first = offer_one(output.image_embeds, handles, "image_embeds", std::nullopt);
  if (!first) return;
  total += *first;
  for (size_t i = 0; i < output.deepstack.size(); ++i) {
    auto size = offer_one(output.deepstack[i], handles, "deepstack", i);
    // Leaving here drops the handles gathered so far. A partial entry would come back on a hit as
    // an output with too few deepstack arrays.
    if (!size) return;
    total += *size;
  }
  cache.put_inner(key, std::move(handles), total);
}

std::string grid_text(const std::array<uint64_t, 3>& grid) {
  return "[" + std::to_string(grid[0]) + ", " + std::to_string(grid[1]) + ", " + std::to_string(grid[2]) + "]";
}

}  // namespace

// The key covers the preprocessed floats, not the file's bytes, so two files that preprocess to
// the same pixels and grid share an entry. The model signature keeps the embeddings of different
// models apart.
mmc::MmCacheKey qwen3_vl_image_key(const models::qwen3_vl_moe::Qwen3VlPixelValues& image, uint64_t model_sig) {
  return mmc::digest(mmc::MmKeyHeader{mmc::kImageKindTag, image.grid_thw[1], image.grid_thw[2], model_sig},
                     std::span<const float>(image.pixel_values));
}

// A hit rebuilds the output without calling the encoder; a miss encodes and then offers the
// result. An encoder error leaves through TRY before the offer, so a failed encode stores nothing.
Result<VisionOutput> qwen3_vl_vision_output(const models::qwen3_vl_moe::Qwen3VlPixelValues& image,
                                            mmc::MultimodalCache* cache, uint64_t model_sig,
                                            const Qwen3VlEncoder& encode) {
  if (cache == nullptr) return encode(image.pixel_values, image.grid_thw);
  const mmc::MmCacheKey key = qwen3_vl_image_key(image, model_sig);
  if (auto hit = cache->get_many(key)) {
    if (!hit->empty()) {
      VisionOutput output;
      output.image_embeds = std::move(hit->front());
      // Mirrors the order used when storing: an entry of four arrays gives one embedding and three
      // deepstack arrays.
      for (size_t i = 1; i < hit->size(); ++i) output.deepstack.push_back(std::move((*hit)[i]));
      return output;
    }
    // Taking the front of an empty list would be undefined behaviour, so this case encodes afresh
    // and makes no new offer.
    warn("mm_cache: qwen3vl entry unexpectedly empty; falling back to forward without caching", {});
    return encode(image.pixel_values, image.grid_thw);
  }
  VisionOutput output = TRY(encode(image.pixel_values, image.grid_thw));
  offer_to_cache(*cache, key, output);
  return output;
}

Result<Qwen3VlImagePrompt> prepare_qwen3_vl_image(const Qwen3VlVision& bundle, std::span<const std::string> images,
                                                  std::span<const uint32_t> prompt_ids, mmc::MultimodalCache* cache,
                                                  uint64_t model_sig, const Qwen3VlEncoder& encode) {
  // Refuses zero images as well as several, which makes index 0 valid below.
  if (images.size() != 1) {
    return common::fail(Error::invalid_input("Qwen3-VL image path currently serves exactly one image per request (got " +
                                             std::to_string(images.size()) + ")"));
  }
  const std::vector<uint8_t> bytes = TRY(load_request_image(images, 0));
  auto image = models::qwen3_vl_moe::preprocess(bytes, bundle.image);
  // A preprocessing failure is reported as invalid input, naming the image; errors from the
  // encoder further down pass through unchanged.
  if (!image.ok()) {
    return common::fail(Error::invalid_input("image 0: Qwen3-VL image preprocess failed: " + image.error().display()));
  }
  common::log(LogLevel::Info, kTarget, "Qwen3-VL image preprocessed",
              {{"grid_thw", grid_text(image->grid_thw)}, LogField::number("num_soft_tokens", image->num_soft_tokens)});

  Qwen3VlImagePrompt out;
  out.vision = TRY(qwen3_vl_vision_output(*image, cache, model_sig, encode));
  out.grid_thw = image->grid_thw;
  // The same soft token count that preprocessing reported sizes the placeholder block, which ties
  // the prompt to the image. The list holds one block because one image was admitted.
  const std::vector<std::vector<uint32_t>> blocks = {placeholder_block(
      {bundle.vision_start_id, bundle.image_pad_id, bundle.vision_end_id}, image->num_soft_tokens)};
  out.prompt = splice_image_block(prompt_ids, blocks, kQwenUserTurnMarker);
  // The pads are counted in the finished prompt rather than taken from the block, so this line
  // shows what the splice really produced.
  common::log(LogLevel::Info, kTarget, "built Qwen3-VL image prompt",
              {LogField::number("soft_tokens", image->num_soft_tokens),
               LogField::number("image_pads_in_prompt", count_id(out.prompt, bundle.image_pad_id)),
               LogField::number("aug_len", out.prompt.size())});
  return out;
}

// Without an explicit choice the image path runs with no KV quantisation, whatever the requested
// value holds.
kv_quant::KvQuant qwen3_vl_image_kv_quant(const kv_quant::KvQuant& requested, bool is_explicit) {
  return is_explicit ? requested : kv_quant::KvQuant(kv_quant::KvQuant::Kind::None);
}

// Changes args in place: the prompt becomes the augmented one and the KV quantisation is
// overwritten. The architecture must hold the Qwen3-VL-MoE text model, which is checked before any
// image work.
Result<std::vector<models::ProbeStep>> run_qwen3_vl_image(const models::arch::Architecture& arch,
                                                          const Qwen3VlVision& bundle,
                                                          std::span<const std::string> images,
                                                          models::GenerateArgs& args,
                                                          const kv_quant::KvQuant& kv_quant,
                                                          mmc::MultimodalCache* cache, uint64_t model_sig) {
  // The streams are set up before the vision encode, which is the first model work of the run. The
  // CPU stream is set up for GPU runs too.
  mlx::ensure_cpu_default_stream();
  if (args.device == mlx::Device::Gpu) mlx::ensure_gpu_default_stream();
  const auto* text = arch.model_if<models::qwen3_vl_moe::Qwen3VlMoeText>();
  if (text == nullptr) return common::fail(Error::other("the Qwen3-VL image run needs a Qwen3-VL-MoE text model"));
  const mlx::Device device = args.device;
  Qwen3VlImagePrompt prepared = TRY(prepare_qwen3_vl_image(
      bundle, images, args.prompt, cache, model_sig,
      [&](std::span<const float> pixels, const std::array<uint64_t, 3>& grid) {
        // Called, if at all, before the prepare function returns, so capturing locals by reference
        // holds. On a usable cache hit it does not run.
        return encode_qwen3_vl_image(bundle.tower, pixels, grid, device);
      }));
  args.prompt = prepared.prompt;
  args.kv_quant = kv_quant;
  models::qwen3_vl_moe::ImageInput input;
  // A borrowed pointer to a local: the prepared prompt has to stay alive until generation returns.
  input.vision = &prepared.vision;
  input.grid_thw = prepared.grid_thw;
  input.image_token_id = bundle.image_pad_id;
  input.merge_size = bundle.tower.config.spatial_merge_size;
  return models::qwen3_vl_moe::generate_image(*text, args, input);
}

}  // namespace tessel::server::engine
