// The vision tower's forward: patch embedding, interpolated positions, blocks with 2-D rotary
// attention (tiled over the queries for large images), the main and the deepstack mergers.

#include <algorithm>
#include <cmath>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/qwen3_vl_moe/model.h"
#include "tessel/models/qwen3_vl_moe/vision.h"

namespace tessel::models::qwen3_vl_moe {
namespace ops = mlx::ops;
using mlx::Array;

namespace {

constexpr const char* kTarget = "tessel_models::qwen3_vl_moe::vision";

Error refuse(std::string text) { return Error::model("qwen3_vl_moe vision: " + std::move(text)); }

// The shape's product must equal the number of values. On the CPU the array is returned as built.
Result<Array> host_f32(const std::vector<float>& values, std::vector<int32_t> shape, mlx::Device device) {
  Array a = TRY(Array::from_bytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(values.data()), values.size() * sizeof(float)), shape,
      mlx::Dtype::F32));
  if (device == mlx::Device::Cpu) return a;
  return a.astype(mlx::Dtype::F32, device);
}

// The patches of a grid in merge-group order: (row, column) of each, the list repeated t times.
template <class Visit>
void merge_group_order(uint64_t merge, uint64_t t, uint64_t h, uint64_t w, Visit&& visit) {
  // Follows the patch order of the preprocessing step, so positions computed here match the pixel
  // rows. With merge 2 the first four visits are (0,0), (0,1), (1,0), (1,1), then (0,2). h and w
  // must be multiples of merge, or the edge patches are skipped; forward checks this.
  for (uint64_t f = 0; f < t; ++f) {
    for (uint64_t br = 0; br < h / merge; ++br) {
      for (uint64_t bc = 0; bc < w / merge; ++bc) {
        for (uint64_t r = 0; r < merge; ++r) {
          for (uint64_t c = 0; c < merge; ++c) visit(br * merge + r, bc * merge + c);
        }
      }
    }
  }
}

// Shared by the blocks and the mergers: linear, tanh-approximated GELU, linear.
Result<Array> gelu_mlp(const VisionLinear& fc1, const VisionLinear& fc2, const Array& x, mlx::Device device) {
  return fc2.forward(TRY(ops::activation::gelu_tanh(TRY(fc1.forward(x, device)), device)), device);
}

}  // namespace

Result<Array> VisionLinear::forward(const Array& x, mlx::Device device) const {
  // The weight is stored as [out, in], hence the transpose. This is also why forward reads the
  // patch feature length from axis 1 of the patch embedding weight.
  Array y = TRY(ops::matmul::matmul(x, TRY(weight.transpose({1, 0}, device)), device));
  if (bias) y = TRY(ops::arith::add(y, *bias, device));
  return y;
}

// Inputs are [1, heads, n, head_dim]. Each output row depends on its own query and on all keys and
// values, so the query axis can be cut into tiles and the results joined without changing the
// maths.
Result<Array> attend_tiled(const Array& q, const Array& k, const Array& v, float scale, mlx::Device device) {
  const auto shape = q.shape();
  const int64_t n = shape.at(2);
  if (static_cast<uint64_t>(n) * static_cast<uint64_t>(n) <= kVisionAttentionPairs) {
    return mlx::fast_ops::scaled_dot_product_attention(q, k, v, "", nullptr, scale, device);
  }
  // Limits each call to about the pair budget: with a budget of 100 and n = 20, the 400 pairs run
  // as four tiles of 5 queries. The max with 1 keeps the loop moving when n alone exceeds the
  // budget.
  const int64_t tile = std::max<int64_t>(1, static_cast<int64_t>(kVisionAttentionPairs) / n);
  COMMON_LOG(common::LogLevel::Debug, kTarget, "qwen3_vl_moe vision: tiling ViT attention query dim under watchdog budget",
             {{"seq", std::to_string(n)}, {"tile", std::to_string(tile)}});
  std::vector<Array> tiles;
  for (int64_t start = 0; start < n; start += tile) {
    const auto end = static_cast<int32_t>(std::min(start + tile, n));
    const Array rows =
        TRY(q.slice({0, 0, static_cast<int32_t>(start), 0}, {shape[0], shape[1], end, shape[3]}, {1, 1, 1, 1}, device));
    Array out = TRY(mlx::fast_ops::scaled_dot_product_attention(rows, k, v, "", nullptr, scale, device));
    // MLX is lazy, so without this the tiles would pile up in one graph and run together, which
    // defeats the split.
    TRY_VOID(out.eval());
    tiles.push_back(std::move(out));
  }
  // The pointers refer to elements of tiles, so they are collected only after that vector has
  // stopped growing.
  std::vector<const Array*> parts;
  for (const auto& t : tiles) parts.push_back(&t);
  return ops::arith::concatenate(parts, 2, device);
}

// Pre-norm transformer block over x of shape [n, hidden], with no batch axis. num_heads * head_dim
// must equal hidden for the final reshape to hold.
Result<Array> VisionBlock::forward(const Array& x, const Array& cos, const Array& sin, mlx::Device device) const {
  const int32_t n = x.shape().at(0), hidden = x.shape().at(1);
  const Array a = TRY(norm1.forward(x, device));
  // One projection yields q, k and v side by side. After the transpose the leading axis selects
  // among them, and part(i) cuts out one as [n, heads, head_dim].
  const Array packed = TRY(TRY(TRY(qkv.forward(a, device)).reshape({n, 3, num_heads, head_dim}, device))
                            .transpose({1, 0, 2, 3}, device));
  auto part = [&](int32_t i) -> Result<Array> {
    return TRY(packed.slice({i, 0, 0, 0}, {i + 1, n, num_heads, head_dim}, {1, 1, 1, 1}, device))
        .reshape({n, num_heads, head_dim}, device);
  };
  const Array c = TRY(cos.reshape({n, 1, head_dim}, device));
  const Array s = TRY(sin.reshape({n, 1, head_dim}, device));
  // [N, heads, D] -> [1, heads, N, D]
  auto heads_first = [&](const Array& t) -> Result<Array> {
    return TRY(t.transpose({1, 0, 2}, device)).reshape({1, num_heads, n, head_dim}, device);
  };
  auto rotate = [&](const Array& t) -> Result<Array> {
    // The rotation runs with positions on axis 1 and heads on axis 2, so the tables are shaped [1,
    // n, 1, head_dim] to broadcast over the heads. Only q and k pass through it.
    return TRY(rope::apply_rotate_half(TRY(t.reshape({1, n, num_heads, head_dim}, device)),
                                       TRY(c.reshape({1, n, 1, head_dim}, device)),
                                       TRY(s.reshape({1, n, 1, head_dim}, device)), device))
        .reshape({n, num_heads, head_dim}, device);
  };
  const Array q = TRY(heads_first(TRY(rotate(TRY(part(0))))));
  const Array k = TRY(heads_first(TRY(rotate(TRY(part(1))))));
  const Array v = TRY(heads_first(TRY(part(2))));
  Array o = TRY(attend_tiled(q, k, v, scale, device));
  // Undoes heads_first: [1, heads, n, d] goes to [heads, n, d], then [n, heads, d], then [n,
  // hidden]. Reshaping without the transpose would mix values of different patches.
  o = TRY(TRY(TRY(o.reshape({num_heads, n, head_dim}, device)).transpose({1, 0, 2}, device)).reshape({n, hidden}, device));
  const Array r = TRY(ops::arith::add(x, TRY(proj.forward(o, device)), device));
  return ops::arith::add(r, TRY(gelu_mlp(fc1, fc2, TRY(norm2.forward(r, device)), device)), device);
}

Result<Array> PatchMerger::forward(const Array& x, mlx::Device device) const {
  // The product is taken in 64 bits because patches times width can exceed 32. For example, 2356
  // patches of width 1024 merged to 4096 give 589 rows. Joining adjacent rows is right only
  // because the patches arrive in merge-group order.
  const int32_t rows = static_cast<int32_t>(int64_t(x.shape().at(0)) * x.shape().at(1) / merged_dim);
  // The flag decides what the norm sees: the joined vector of merged_dim values, or each patch by
  // itself before joining.
  Array h = norm_after_merge ? TRY(norm.forward(TRY(x.reshape({rows, merged_dim}, device)), device))
                             : TRY(TRY(norm.forward(x, device)).reshape({rows, merged_dim}, device));
  return gelu_mlp(fc1, fc2, h, device);
}

// Resamples the square table of learned positions to an h x w grid by bilinear blending, then
// emits the rows in merge-group order, once per temporal step.
std::vector<float> Qwen3VlMoeVision::fast_pos_embed_interpolate(uint64_t t, uint64_t h, uint64_t w) const {
  const uint64_t n = num_grid_per_side, hidden = config.hidden_size;
  auto coords = [&](uint64_t count) {
    std::vector<double> out(count, 0.0);
    // Both ends of the table map to both ends of the grid. With n = 48 and count = 5 the step is
    // 11.75, giving 0, 11.75, 23.5, 35.25 and 47. A single row or column sits at 0.
    const double step = count > 1 ? double(n - 1) / double(count - 1) : 0.0;
    for (uint64_t i = 0; i < count; ++i) out[i] = double(i) * step;
    return out;
  };
  const std::vector<double> ys = coords(h), xs = coords(w);
  std::vector<float> grid(h * w * hidden, 0.0f);
  for (uint64_t i = 0; i < h; ++i) {
    // The last coordinate lies on the table's edge, so its upper neighbour is clamped to stay
    // inside.
    const uint64_t y0 = static_cast<uint64_t>(std::floor(ys[i])), y1 = std::min(y0 + 1, n - 1);
    const double dy = ys[i] - double(y0);
    for (uint64_t j = 0; j < w; ++j) {
      const uint64_t x0 = static_cast<uint64_t>(std::floor(xs[j])), x1 = std::min(x0 + 1, n - 1);
      const double dx = xs[j] - double(x0);
      // The four weights sum to 1: dy = 0.75 and dx = 0.5 give 0.125, 0.125, 0.375, 0.375, in the
      // same order as cells.
      const float wts[4] = {float((1 - dy) * (1 - dx)), float((1 - dy) * dx), float(dy * (1 - dx)), float(dy * dx)};
      const uint64_t cells[4] = {y0 * n + x0, y0 * n + x1, y1 * n + x0, y1 * n + x1};
      float* dst = grid.data() + (i * w + j) * hidden;
      for (int q = 0; q < 4; ++q) {
        const float* src = pos_embed.data() + cells[q] * hidden;
        for (uint64_t c = 0; c < hidden; ++c) dst[c] += wts[q] * src[c];
      }
    }
  }
  std::vector<float> out;
  out.reserve(t * h * w * hidden);
  // The blended grid is in plain row order; this pass reorders it to match the pixel rows.
  merge_group_order(config.spatial_merge_size, t, h, w, [&](uint64_t r, uint64_t c) {
    const float* row = grid.data() + (r * w + c) * hidden;
    out.insert(out.end(), row, row + hidden);
  });
  return out;
}

// Builds one cos and one sin row per patch. The row is four runs of head_dim / 4 angles, so
// head_dim must be a multiple of 4 for it to come out head_dim wide.
std::pair<std::vector<float>, std::vector<float>> vision_rot_pos_emb(uint64_t merge, uint64_t head_dim, uint64_t t,
                                                                     uint64_t h, uint64_t w) {
  const uint64_t q = head_dim / 4;
  std::vector<double> inv_freq(q);
  for (uint64_t k = 0; k < q; ++k) inv_freq[k] = 1.0 / std::pow(10000.0, double(2 * k) / double(head_dim / 2));
  std::vector<float> cos, sin;
  cos.reserve(t * h * w * head_dim);
  sin.reserve(t * h * w * head_dim);
  merge_group_order(merge, t, h, w, [&](uint64_t ry, uint64_t cx) {
    for (uint64_t quarter = 0; quarter < 4; ++quarter) {
      // Quarters alternate between row and column index. With head_dim 64, columns 0-15 use the
      // row, 16-31 the column, and 32-63 repeat both, which gives the rotate-half pairing equal
      // angles in its two halves.
      const double id = double(quarter % 2 == 0 ? ry : cx);
      for (uint64_t k = 0; k < q; ++k) {
        const float angle = static_cast<float>(id * inv_freq[k]);
        cos.push_back(std::cos(angle));
        sin.push_back(std::sin(angle));
      }
    }
  });
  return {std::move(cos), std::move(sin)};
}

// Takes flattened patches and their (t, h, w) grid and returns the merged embeddings plus the
// deepstack features. The rows must be in merge-group order, which cannot be checked here; only
// the counts are.
Result<VisionOutput> Qwen3VlMoeVision::forward(std::span<const float> pixel_values,
                                               const std::array<uint64_t, 3>& grid_thw, mlx::Device device) const {
  const auto [t, h, w] = grid_thw;
  const uint64_t m = config.spatial_merge_size;
  if (m == 0 || h % m != 0 || w % m != 0) {
    return common::fail(refuse("grid " + std::to_string(h) + "x" + std::to_string(w) +
                               " not divisible by spatial_merge_size " + std::to_string(m)));
  }
  const uint64_t n = t * h * w;
  const auto feat = static_cast<uint64_t>(patch_embed.weight.shape().at(1));
  // Also catches patch, temporal or channel sizes that differ from those the weights were made
  // for, when they change the row length.
  if (pixel_values.size() != n * feat) {
    return common::fail(refuse("pixel_values len " + std::to_string(pixel_values.size()) + " != num_patches " +
                               std::to_string(n) + " * feat_len " + std::to_string(feat)));
  }
  const auto rows = static_cast<int32_t>(n), hidden = static_cast<int32_t>(config.hidden_size);
  const std::vector<float> pixels(pixel_values.begin(), pixel_values.end());
  Array x = TRY(patch_embed.forward(TRY(host_f32(pixels, {rows, static_cast<int32_t>(feat)}, device)), device));
  // Learned positions are added once, before the first block, while the rotary tables below are
  // applied again inside each block.
  x = TRY(ops::arith::add(x, TRY(host_f32(fast_pos_embed_interpolate(t, h, w), {rows, hidden}, device)), device));
  const auto [cos_host, sin_host] = vision_rot_pos_emb(m, head_dim, t, h, w);
  const auto d = static_cast<int32_t>(head_dim);
  const Array cos = TRY(host_f32(cos_host, {rows, d}, device));
  const Array sin = TRY(host_f32(sin_host, {rows, d}, device));
  COMMON_LOG(common::LogLevel::Debug, kTarget, "qwen3_vl_moe vision: forward",
             {{"num_patches", std::to_string(n)}, {"grid_t", std::to_string(t)}, {"grid_h", std::to_string(h)},
              {"grid_w", std::to_string(w)}, {"blocks", std::to_string(blocks.size())}});
  VisionOutput out;
  const auto& listed = config.deepstack_visual_indexes;
  for (size_t i = 0; i < blocks.size(); ++i) {
    x = TRY(blocks[i].forward(x, cos, sin, device));
    // Evaluating after each block keeps the lazy graph one block long instead of letting the whole
    // tower build up into a single run.
    TRY_VOID(x.eval());
    // The first listing of a block names its merger; a repeated index contributes once.
    const auto at = std::find(listed.begin(), listed.end(), i);
    if (at == listed.end()) continue;
    // The position in the list selects the merger, while the output follows block order. For a
    // list of 8, 16, 24, merger 0 runs after block 8 and its features come first. A listed block
    // without a matching merger adds nothing.
    const size_t j = static_cast<size_t>(at - listed.begin());
    if (j >= deepstack_mergers.size()) continue;
    Array features = TRY(deepstack_mergers[j].forward(x, device));
    TRY_VOID(features.eval());
    out.deepstack.push_back(std::move(features));
  }
  // Uses the output of the last block; the deepstack mergers only read x and never change it.
  out.image_embeds = TRY(merger.forward(x, device));
  TRY_VOID(out.image_embeds.eval());
  return out;
}

}  // namespace tessel::models::qwen3_vl_moe
