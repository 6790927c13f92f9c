/*
 * Embeds images without a transformer: each large patch of raw pixels is normalized, projected,
 * given a learned position and passed to the multimodal embedder. load_unified_vision_embedder
 * checks the config first, then fills the layers and compares the projection's width with the
 * config. build_unified_inputs_embeds hands UnifiedVisionEmbedder::forward to the shared splice
 * code as its encoder. One patch here yields one soft token, so the token counts computed for the
 * prompt must match the grid that forward builds.
 */
#include "tessel/models/gemma4/vision/unified.h"

#include <cstring>

#include "common/log.h"
#include "tessel/mlx/ops.h"
#include "host_array.h"

namespace tessel::models::gemma4::vision {
namespace {

namespace ops = mlx::ops;
using mlx::Array;
using mlx::Device;

constexpr const char* kTarget = "tessel_models::gemma4::vision::unified";
constexpr const char* kWhat = "gemma4_unified vision";

// Both weight and bias are required; a failure to load either is returned to the caller.
Result<LayerNorm> load_layer_norm(ShardTensors& tensors, const std::string& prefix) {
  LayerNorm ln;
  ln.norm.weight = TRY(tensors.load_f32(prefix + ".weight", kWhat));
  ln.norm.bias = TRY(tensors.load_f32(prefix + ".bias", kWhat));
  return ln;
}

Result<layers::Linear> load_patch_dense(ShardTensors& tensors, const std::filesystem::path& model_dir) {
  const std::string n = "vision_embedder.patch_dense";
  // The presence of scales marks a quantized layer; without them the weight is loaded as F32.
  if (!tensors.has(n + ".scales")) return layers::Linear::dense(TRY(tensors.load_f32(n + ".weight", kWhat)));
  layers::QuantizedMatrix m;
  m.weight = TRY(tensors.load_raw(n + ".weight", kWhat));
  m.scales = TRY(tensors.load_raw(n + ".scales", kWhat));
  // These are the offsets of affine quantization, not the layer's own bias, which is loaded
  // separately as patch_bias.
  if (tensors.has(n + ".biases")) m.biases = TRY(tensors.load_raw(n + ".biases", kWhat));
  const QuantSettings q = TRY(read_quant_params(model_dir));
  m.mode = q.mode;
  m.group_size = q.group_size;
  m.bits = q.bits;
  return layers::Linear::quantized(std::move(m));
}

}  // namespace

Result<Array> LayerNorm::forward(const Array& x, Device device) const {
  // A scalar has no last axis, so it is refused here with a clear error before it reaches the
  // norm.
  if (x.ndim() == 0) {
    return common::fail(Error::model("gemma4_unified LayerNorm: rank-0 input has no last axis to normalize"));
  }
  return norm.forward(x, device);
}

// Returns [n, mm_embed_dim], the sum of a column embedding from plane 0 and a row embedding from
// plane 1. Each cols and rows entry must be below mm_posemb_size; forward checks the grid before
// calling.
Result<Array> UnifiedVisionEmbedder::gather_pos_embedding(const std::vector<int32_t>& cols,
                                                          const std::vector<int32_t>& rows, Device device) const {
  const auto size = static_cast<int32_t>(config.mm_posemb_size);
  const auto width = static_cast<int32_t>(config.mm_embed_dim);
  const auto n = static_cast<int32_t>(cols.size());
  const Array plane0 = TRY(TRY(pos_embedding.slice({0, 0, 0}, {1, size, width}, {1, 1, 1}, device)).reshape({size, width}, device));
  const Array plane1 = TRY(TRY(pos_embedding.slice({1, 0, 0}, {2, size, width}, {1, 1, 1}, device)).reshape({size, width}, device));
  const Array col_ids = TRY(host_array(cols, {n}, mlx::Dtype::I32));
  const Array row_ids = TRY(host_array(rows, {n}, mlx::Dtype::I32));
  return ops::arith::add(TRY(plane0.take(col_ids, 0, device)), TRY(plane1.take(row_ids, 0, device)), device);
}

Result<Array> UnifiedVisionEmbedder::forward(const Gemma4PixelValues& image, Device device) const {
  // Side in pixels of one model patch: patches of 16 with a pooling kernel of 3 give 48. No
  // pooling step follows, because each patch already covers the whole window.
  const uint64_t v = config.patch_size * config.pooling_kernel_size;
  const uint64_t h = image.height, w = image.width;
  if (h % v != 0 || w % v != 0) {
    return common::fail(Error::model("gemma4_unified vision: image " + std::to_string(h) + "x" + std::to_string(w) +
                                     " not divisible by model_patch_size " + std::to_string(v)));
  }
  // The copy loop below does no bounds checks of its own, so the sample count must match the image
  // size exactly.
  if (image.pixels.size() != 3 * h * w) {
    return common::fail(Error::model("gemma4_unified vision: image holds " + std::to_string(image.pixels.size()) +
                                     " samples, expected 3x" + std::to_string(h) + "x" + std::to_string(w)));
  }
  const uint64_t gw = (w / config.patch_size) / config.pooling_kernel_size;
  // An image 96 high and 144 wide with v 48 gives gw 3 and gh 2, so e is 6.
  const uint64_t gh = (h / config.patch_size) / config.pooling_kernel_size;
  // Each grid side indexes a plane of the position table.
  if (gw > config.mm_posemb_size || gh > config.mm_posemb_size) {
    return common::fail(Error::model("gemma4_unified vision: patch grid " + std::to_string(gh) + "x" +
                                     std::to_string(gw) + " exceeds the position table's " +
                                     std::to_string(config.mm_posemb_size) + " rows"));
  }
  const uint64_t e = gw * gh;
  const uint64_t row_width = v * v * 3;
  const uint64_t plane = h * w;
  std::vector<float> matrix(e * row_width);
  std::vector<int32_t> cols(e), rows(e);
  for (uint64_t r = 0; r < gh; ++r) {
    for (uint64_t c = 0; c < gw; ++c) {
      // Patches are laid out row by row across the grid, the same order in which cols and rows are
      // filled, so each pixel row keeps its own position.
      float* dst = matrix.data() + (r * gw + c) * row_width;
      for (uint64_t dy = 0; dy < v; ++dy) {
        for (uint64_t dx = 0; dx < v; ++dx) {
          const uint64_t at = (r * v + dy) * w + c * v + dx;
          // Converts planar pixels to interleaved channels. The samples are copied unchanged,
          // whereas VisionModel::forward rescales them to [-1, 1].
          for (uint64_t ch = 0; ch < 3; ++ch) dst[(dy * v + dx) * 3 + ch] = image.pixels[ch * plane + at];
        }
      }
      cols[r * gw + c] = static_cast<int32_t>(c);
      rows[r * gw + c] = static_cast<int32_t>(r);
    }
  }
  // The buffer is packed with v but shaped with model_patch_size, so this relies on
  // model_patch_size being equal to patch_size times pooling_kernel_size.
  const auto mps = static_cast<int32_t>(config.model_patch_size);
  const Array patches = TRY(host_array(matrix, {static_cast<int32_t>(e), 3 * mps * mps}, mlx::Dtype::F32));
  Array x = TRY(patch_ln1.forward(patches, device));
  x = TRY(patch_dense.forward(x, device));
  // The bias is added by hand because load_patch_dense builds the layer from its weight tensors
  // alone.
  x = TRY(ops::arith::add(x, patch_bias, device));
  x = TRY(patch_ln2.forward(x, device));
  // Positions are added after the second norm and before pos_norm, so that last norm sees content
  // and position together.
  x = TRY(ops::arith::add(x, TRY(gather_pos_embedding(cols, rows, device)), device));
  x = TRY(pos_norm.forward(x, device));
  // Adds the batch axis, so the result has the same [1, tokens, width] layout as the tower's
  // output.
  x = TRY(x.reshape({1, static_cast<int32_t>(e), static_cast<int32_t>(config.mm_embed_dim)}, device));
  x = TRY(embed_vision.forward(x, device));
  if (common::log_enabled(common::LogLevel::Debug)) {
    common::log(common::LogLevel::Debug, kTarget, "gemma4_unified vision: embedder forward",
                {common::LogField::number("n_model_patches", e),
                 common::LogField::number("mm_embed_dim", config.mm_embed_dim)});
  }
  return x;
}

Result<UnifiedVisionEmbedder> load_unified_vision_embedder(const std::filesystem::path& model_dir,
                                                           const UnifiedVisionConfig& config) {
  // The config is checked before a shard is opened, so an unusable one fails without reading
  // tensors.
  TRY_VOID(config.check_buildable());
  ShardTensors tensors = TRY(ShardTensors::open(model_dir));
  UnifiedVisionEmbedder out;
  out.config = config;
  out.patch_dense = TRY(load_patch_dense(tensors, model_dir));
  out.patch_bias = TRY(tensors.load_f32("vision_embedder.patch_dense.bias", kWhat));
  out.pos_embedding = TRY(tensors.load_f32("vision_embedder.pos_embedding", kWhat));
  // This call opens the shards of the same folder again for itself and does not use the tensors
  // object above.
  out.embed_vision = TRY(load_multimodal_embedder(model_dir, "embed_vision", config.rms_norm_eps));
  // Catches a checkpoint that does not fit its config at load time instead of at the first image.
  // The comparison is skipped when the projection cannot tell its input width.
  if (const auto width = out.embed_vision.projection_input_dim();
      width && static_cast<uint64_t>(*width) != config.output_proj_dims) {
    return common::fail(Error::loader("gemma4_unified vision: output_proj_dims (" +
                                      std::to_string(config.output_proj_dims) +
                                      ") != embed_vision.embedding_projection input dim (" + std::to_string(*width) +
                                      ") — config/checkpoint mismatch"));
  }
  common::log(common::LogLevel::Info, kTarget, "gemma4_unified vision: embedder loaded (encoder-free)",
              {common::LogField::number("mm_embed_dim", config.mm_embed_dim),
               common::LogField::number("num_soft_tokens", config.num_soft_tokens),
               common::LogField::number("model_patch_size", config.model_patch_size)});
  out.patch_ln1 = TRY(load_layer_norm(tensors, "vision_embedder.patch_ln1"));
  out.patch_ln2 = TRY(load_layer_norm(tensors, "vision_embedder.patch_ln2"));
  out.pos_norm = TRY(load_layer_norm(tensors, "vision_embedder.pos_norm"));
  return out;
}

Result<std::pair<Array, Array>> build_unified_inputs_embeds(const Gemma4Text& text,
                                                            const UnifiedVisionEmbedder& embedder,
                                                            std::span<const ImageInput> images,
                                                            std::span<const uint32_t> ids, Device device,
                                                            multimodal_cache::MultimodalCache* cache,
                                                            uint64_t model_sig) {
  const uint64_t mps = embedder.config.model_patch_size;
  std::vector<uint64_t> counts;
  // The count comes from the image's size, and the announced number is ignored. With a model patch
  // of 48, an image 144 wide and 96 high gives 3 * 2 = 6, the same as e in forward. The division
  // truncates, but forward refuses sizes that do not divide evenly.
  for (const auto& [pixels, announced] : images) counts.push_back((pixels.width / mps) * (pixels.height / mps));
  return splice_gemma4_images(text, "gemma4_unified image", kTarget, images, counts, ids, device, cache, model_sig,
                              [&](const Gemma4PixelValues& image) { return embedder.forward(image, device); });
}

}  // namespace tessel::models::gemma4::vision
