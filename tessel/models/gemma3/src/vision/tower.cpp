/*
 * Runs the vision encoder and maps its output to the text model's width. VisionModel::forward cuts
 * the planar image into patches, embeds them, adds positions and passes them through the encoder
 * layers and a final norm. MultiModalProjector::forward then averages square blocks of patches
 * into fewer tokens, normalizes them and projects them. Both check their input sizes first,
 * because the later reshapes rely on them.
 */
#include "tessel/models/gemma3/vision/tower.h"

#include "common/log.h"
#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"

namespace tessel::models::gemma3::vision {
namespace {

namespace ops = mlx::ops;
using mlx::Array;
using mlx::Device;

constexpr const char* kTarget = "tessel_models::gemma3::vision";

// [B, N, H * hd] -> [B, H, N, hd].
Result<Array> split_heads(const Array& x, int32_t batch, int32_t n, int32_t heads, int32_t head_dim, Device device) {
  // The heads are split off the last axis before the transpose; reshaping straight to [B, H, N,
  // hd] would mix values of different patches.
  const Array r = TRY(x.reshape({batch, n, heads, head_dim}, device));
  return r.transpose({0, 2, 1, 3}, device);
}

}  // namespace

Result<Array> Linear::forward(const Array& x, Device device) const {
  // The weight is stored as [out, in], so it is transposed to multiply row vectors from the right.
  const Array y = TRY(ops::matmul::matmul(x, TRY(weight.transpose({1, 0}, device)), device));
  return ops::arith::add(y, bias, device);
}

Result<Array> Mlp::forward(const Array& x, Device device) const {
  const Array h = TRY(ops::activation::gelu(TRY(fc1.forward(x, device)), device));
  return fc2.forward(h, device);
}

// Pre-norm block: attention and MLP each read a normalized copy, and their results are added to
// the unnormalized input. The layer keeps the shape [b, n, d], which lets the layers be chained.
Result<Array> EncoderLayer::forward(const Array& x, Device device) const {
  const std::vector<int32_t> shape = x.shape();
  const int32_t b = shape[0], n = shape[1], d = shape[2];
  const Array h = TRY(layer_norm1.forward(x, device));
  const Array q = TRY(split_heads(TRY(q_proj.forward(h, device)), b, n, num_heads, head_dim, device));
  const Array k = TRY(split_heads(TRY(k_proj.forward(h, device)), b, n, num_heads, head_dim, device));
  const Array v = TRY(split_heads(TRY(v_proj.forward(h, device)), b, n, num_heads, head_dim, device));
  // No mask is passed, so every patch attends to every other one in both directions.
  Array a = TRY(mlx::fast_ops::scaled_dot_product_attention(q, k, v, "", nullptr, scale, device));
  // Undoes split_heads: the patch axis must come back before the heads can be joined into d, which
  // requires num_heads * head_dim to equal d.
  a = TRY(a.transpose({0, 2, 1, 3}, device));
  a = TRY(a.reshape({b, n, d}, device));
  a = TRY(out_proj.forward(a, device));
  const Array x1 = TRY(ops::arith::add(x, a, device));
  const Array m = TRY(mlp.forward(TRY(layer_norm2.forward(x1, device)), device));
  return ops::arith::add(x1, m, device);
}

Result<Array> VisionModel::forward(const Gemma3PixelValues& image, Device device) const {
  const uint64_t s = image_size, p = patch_size, c = num_channels;
  if (image.height != s || image.width != s) {
    return common::fail(Error::model("gemma3 vision: image " + std::to_string(image.height) + "x" +
                                     std::to_string(image.width) + " != expected " + std::to_string(s) + "x" +
                                     std::to_string(s)));
  }
  // The copy loop below indexes the pixels without bounds checks, so the sample count has to match
  // the height and width already checked.
  if (image.pixels.size() != c * s * s) {
    return common::fail(Error::model("gemma3 vision: image holds " + std::to_string(image.pixels.size()) +
                                     " samples, expected " + std::to_string(c) + "x" + std::to_string(s) + "x" +
                                     std::to_string(s)));
  }
  // Integer division: when the side is not a multiple of the patch size, the leftover right
  // columns and bottom rows are not read.
  const uint64_t n_side = s / p;
  const uint64_t n = n_side * n_side;
  const uint64_t row = p * p * c;
  std::vector<float> patches(n * row);
  for (uint64_t py = 0; py < n_side; ++py) {
    for (uint64_t px = 0; px < n_side; ++px) {
      float* dst = patches.data() + (py * n_side + px) * row;
      for (uint64_t y = 0; y < p; ++y) {
        for (uint64_t x = 0; x < p; ++x) {
          // Position inside one channel plane. With s = 4 and p = 2, patch (1, 0) at y = 1, x = 1
          // gives (2 + 1) * 4 + 0 + 1 = 13.
          const uint64_t at = (py * p + y) * s + px * p + x;
          // Channels turn from planar to interleaved within each patch, so a row runs over y, then
          // x, then channel. patch_weight is flattened in the same sequence below, and the two
          // must agree.
          for (uint64_t ch = 0; ch < c; ++ch) dst[(y * p + x) * c + ch] = image.pixels[ch * s * s + at];
        }
      }
    }
  }
  const auto d = static_cast<int32_t>(hidden_size);
  const Array matrix = TRY(Array::from_bytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(patches.data()), patches.size() * 4),
      {static_cast<int32_t>(n), static_cast<int32_t>(row)}, mlx::Dtype::F32));
  // One matmul stands in for a convolution whose stride equals its kernel size: each flattened
  // patch is multiplied by the flattened kernel of each of the d outputs.
  const Array w = TRY(TRY(patch_weight.reshape({d, static_cast<int32_t>(row)}, device)).transpose({1, 0}, device));
  Array h = TRY(ops::matmul::matmul(matrix, w, device));
  h = TRY(ops::arith::add(h, patch_bias, device));
  // Positions are added while the patches are still [n, d]; the batch axis of 1 comes afterwards.
  h = TRY(ops::arith::add(h, position_embedding, device));
  h = TRY(h.reshape({1, static_cast<int32_t>(n), d}, device));
  if (common::log_enabled(common::LogLevel::Debug)) {
    common::log(common::LogLevel::Debug, kTarget, "gemma3 vision: encoder forward (full bidirectional)",
                {common::LogField::number("num_patches", n), common::LogField::number("pps", n_side),
                 common::LogField::number("blocks", layers.size())});
  }
  for (const EncoderLayer& layer : layers) h = TRY(layer.forward(h, device));
  return post_layernorm.forward(h, device);
}

Result<Array> MultiModalProjector::forward(const Array& features, Device device) const {
  const std::vector<int32_t> shape = features.shape();
  const int32_t b = shape[0], n = shape[1], d = shape[2];
  const auto pps = static_cast<int32_t>(patches_per_side), tps = static_cast<int32_t>(tokens_per_side),
             k = static_cast<int32_t>(kernel);
  // Pooling treats the sequence as a square grid, so a different patch count has to stop here.
  if (static_cast<uint64_t>(n) != patches_per_side * patches_per_side) {
    return common::fail(Error::model("gemma3 projector: " + std::to_string(n) + " patches != " + std::to_string(pps) +
                                     "^2 (patches_per_side)"));
  }
  Array x = TRY(features.transpose({0, 2, 1}, device));
  // Splits each side of the patch grid into tps blocks of k, which needs tps * k patches per side.
  // With 64 patches per side and k = 4, tps is 16 and the result is 256 tokens.
  x = TRY(x.reshape({b, d, tps, k, tps, k}, device));
  const Array inv_k = ops::arith::scalar_f32(1.0f / static_cast<float>(k));
  // Two sums, each scaled by 1/k, give the mean over a k by k block; for k = 4 that is 1/16 of the
  // sum. Summing axis 5 first leaves axis 3 in its place for the next line.
  x = TRY(ops::arith::multiply(TRY(ops::arith::sum_axis(x, 5, device)), inv_k, device));
  x = TRY(ops::arith::multiply(TRY(ops::arith::sum_axis(x, 3, device)), inv_k, device));
  x = TRY(x.reshape({b, d, tps * tps}, device));
  x = TRY(x.transpose({0, 2, 1}, device));
  x = TRY(mlx::fast_ops::rms_norm(x, &norm_weight, eps, device));
  // Unlike the weights in Linear, this one is used without a transpose, so its first axis must be
  // the vision width.
  return ops::matmul::matmul(x, projection_weight, device);
}

}  // namespace tessel::models::gemma3::vision
