/*
 * Encodes one image into pooled soft token features with a vision transformer.
 * VisionModel::forward cuts the image into patches, projects them, adds learned column and row
 * embeddings, runs the blocks and averages each k x k window of patches into one token. The column
 * and row lists made there drive the position lookup, the rotary tables and the pooling, so all of
 * them depend on the same row-major patch order. rope_tables and apply_multidimensional_rope must
 * also agree on how a head is divided. encode_image adds the final projection by the embedder.
 */
#include <cmath>
#include <cstring>

#include "common/log.h"
#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"
#include "host_array.h"
#include "tessel/models/gemma4/vision/tower.h"

namespace tessel::models::gemma4::vision {
namespace {

namespace ops = mlx::ops;
using mlx::Array;
using mlx::Device;

constexpr const char* kTarget = "tessel_models::gemma4::vision";

// Rows of one plane of the position table picked by the indices: [N, d].
Result<Array> plane_rows(const Array& table, int32_t plane, int32_t rows, int32_t width, const Array& indices,
                         Device device) {
  // The slice keeps a leading axis of 1, which the reshape drops so that take can pick rows along
  // axis 0.
  const Array slice = TRY(table.slice({plane, 0, 0}, {plane + 1, rows, width}, {1, 1, 1}, device));
  const Array flat = TRY(slice.reshape({rows, width}, device));
  return flat.take(indices, 0, device);
}

// [L, H, hd] -> [1, H, L, hd].
Result<Array> heads_first(const Array& x, int32_t heads, int32_t length, int32_t head_dim, Device device) {
  const Array t = TRY(x.transpose({1, 0, 2}, device));
  return t.reshape({1, heads, length, head_dim}, device);
}

}  // namespace

Result<Array> Mlp::forward(const Array& x, Device device) const {
  const Array gate = TRY(gate_proj.forward(x, device));
  const Array up = TRY(up_proj.forward(x, device));
  // The gate and up projections see the same input, and geglu combines them before the down
  // projection.
  const Array mixed = TRY(mlx::fast_ops::geglu(gate, up, device));
  return down_proj.forward(mixed, device);
}

// Takes and returns [1, L, d]. Both halves follow the same pattern: normalize, transform,
// normalize again, then add to the unnormalized input.
Result<Array> Block::forward(const Array& x, const Array& cos, const Array& sin, Device device) const {
  const Attention& a = self_attn;
  const Array h = TRY(input_layernorm.forward(x, device));
  const int32_t length = TRY(h.dim(1));
  // The batch axis of 1 is dropped here, giving [L, heads, head_dim], the layout
  // apply_multidimensional_rope expects. heads_first reorders only after the rotation.
  Array q = TRY(TRY(a.q_proj.forward(h, device)).reshape({length, a.num_heads, a.head_dim}, device));
  Array k = TRY(TRY(a.k_proj.forward(h, device)).reshape({length, a.num_kv_heads, a.head_dim}, device));
  Array v = TRY(TRY(a.v_proj.forward(h, device)).reshape({length, a.num_kv_heads, a.head_dim}, device));
  q = TRY(a.q_norm.forward(q, device));
  k = TRY(a.k_norm.forward(k, device));
  // Values are normalized without a learned weight, unlike queries and keys, and they are not
  // rotated: position affects only the attention scores.
  v = TRY(mlx::fast_ops::rms_norm(v, nullptr, a.eps, device));
  q = TRY(apply_multidimensional_rope(q, cos, sin, device));
  k = TRY(apply_multidimensional_rope(k, cos, sin, device));
  q = TRY(heads_first(q, a.num_heads, length, a.head_dim, device));
  k = TRY(heads_first(k, a.num_kv_heads, length, a.head_dim, device));
  v = TRY(heads_first(v, a.num_kv_heads, length, a.head_dim, device));
  // Every patch attends to every patch: no mask at all, rather than an N x N block of zeros.
  Array o = TRY(mlx::fast_ops::scaled_dot_product_attention(q, k, v, "", nullptr, 1.0f, device));
  // Undoes heads_first. The transpose back to [L, H, hd] has to come before the merge, or one
  // output row would mix values of different patches.
  o = TRY(o.reshape({a.num_heads, length, a.head_dim}, device));
  o = TRY(o.transpose({1, 0, 2}, device));
  o = TRY(o.reshape({length, a.num_heads * a.head_dim}, device));
  o = TRY(a.o_proj.forward(o, device));
  o = TRY(post_attention_layernorm.forward(o, device));
  // Restores the batch axis so that the residual addition sees equal shapes.
  o = TRY(o.reshape(x.shape(), device));
  const Array x1 = TRY(ops::arith::add(x, o, device));
  Array m = TRY(mlp.forward(TRY(pre_feedforward_layernorm.forward(x1, device)), device));
  m = TRY(post_feedforward_layernorm.forward(m, device));
  return ops::arith::add(x1, m, device);
}

// Builds cos and sin tables of shape [n, head_dim], one row per patch. The first half of a row
// encodes the column and the second half the row. rows must be at least as long as cols, whose
// size sets n.
Result<std::pair<Array, Array>> rope_tables(int32_t head_dim, const std::vector<int32_t>& cols,
                                            const std::vector<int32_t>& rows, float theta) {
  const size_t n = cols.size();
  const int32_t q = head_dim / 4;
  std::vector<float> cos(n * head_dim, 0.0f), sin(n * head_dim, 0.0f);
  std::vector<double> divisors(q);
  for (int32_t i = 0; i < q; ++i) {
    // The exponent reduces to i / q. With head_dim 8 and theta 100, q is 2 and the divisors are 1
    // and 10.
    divisors[i] = std::pow(static_cast<double>(theta), static_cast<double>(i) * (2.0 / (2.0 * q)));
  }
  for (size_t p = 0; p < n; ++p) {
    float* c = cos.data() + p * head_dim;
    float* s = sin.data() + p * head_dim;
    for (int32_t half = 0; half < 2 && q > 0; ++half) {
      const double position = half == 0 ? cols[p] : rows[p];
      for (int32_t i = 0; i < q; ++i) {
        const double angle = position / divisors[i];
        // Each angle is stored twice, q places apart, because the rotation pairs element i with
        // element i + q. With head_dim 8 and theta 100, column 3 fills places 0 to 3 with the cos
        // or sin of 3, 0.3, 3, 0.3.
        for (int32_t copy = 0; copy < 2; ++copy) {
          c[half * 2 * q + copy * q + i] = static_cast<float>(std::cos(angle));
          s[half * 2 * q + copy * q + i] = static_cast<float>(std::sin(angle));
        }
      }
    }
  }
  const std::vector<int32_t> shape = {static_cast<int32_t>(n), head_dim};
  Array cos_table = TRY(host_array(cos, shape, mlx::Dtype::F32));
  Array sin_table = TRY(host_array(sin, shape, mlx::Dtype::F32));
  return std::pair{std::move(cos_table), std::move(sin_table)};
}

// Rotates x of shape [L, heads, hd] by its patch's column angles in the first half of the head and
// its row angles in the second. A pair (x1, x2) becomes (x1 cos - x2 sin, x2 cos + x1 sin). hd
// must be a multiple of 4 so that the four quarters cover the whole head.
Result<Array> apply_multidimensional_rope(const Array& x, const Array& cos, const Array& sin, Device device) {
  const std::vector<int32_t> shape = x.shape();
  const int32_t length = shape[0], heads = shape[1], hd = shape[2];
  const int32_t q = hd / 4;
  // The middle axis of 1 broadcasts one row of the table over all heads of a patch.
  const Array c = TRY(cos.reshape({length, 1, hd}, device));
  const Array s = TRY(sin.reshape({length, 1, hd}, device));
  std::vector<Array> parts;
  for (int32_t half = 0; half < 2; ++half) {
    const int32_t b = half * hd / 2;
    const Array x1 = TRY(x.slice({0, 0, b}, {length, heads, b + q}, {1, 1, 1}, device));
    const Array x2 = TRY(x.slice({0, 0, b + q}, {length, heads, b + 2 * q}, {1, 1, 1}, device));
    parts.push_back(TRY(ops::arith::negative(x2, device)));
    parts.push_back(TRY(x1.try_clone()));
  }
  // The pointers into parts are taken only after the last push_back, since growth of the vector
  // would invalidate them.
  const Array rot = TRY(ops::arith::concatenate({&parts[0], &parts[1], &parts[2], &parts[3]}, 2, device));
  const Array xc = TRY(ops::arith::multiply(x, c, device));
  const Array rs = TRY(ops::arith::multiply(rot, s, device));
  return ops::arith::add(xc, rs, device);
}

Result<Array> VisionModel::forward(const Gemma4PixelValues& image, Device device) const {
  const auto p = static_cast<int64_t>(config.patch_size);
  const auto k = static_cast<int64_t>(config.pooling_kernel_size);
  const auto height = static_cast<int64_t>(image.height), width = static_cast<int64_t>(image.width);
  if (height % p != 0 || width % p != 0) {
    return common::fail(Error::model("gemma4 vision: image " + std::to_string(height) + "x" + std::to_string(width) +
                                     " not divisible by patch_size " + std::to_string(p)));
  }
  // The patch loop indexes the pixels without bounds checks, so the buffer must hold exactly three
  // full planes.
  if (image.pixels.size() != static_cast<size_t>(3 * height * width)) {
    return common::fail(Error::model("gemma4 vision: image holds " + std::to_string(image.pixels.size()) +
                                     " samples, expected 3x" + std::to_string(height) + "x" + std::to_string(width)));
  }
  const int64_t hp = height / p, wp = width / p;
  const auto table_rows = static_cast<int64_t>(config.position_embedding_size);
  // Soft tokens pool whole k x k windows and every patch needs a row of the position table: a
  // grid outside either would read or write past the tables built below.
  if (hp == 0 || hp % k != 0 || wp % k != 0) {
    return common::fail(Error::model("gemma4 vision: patch grid " + std::to_string(hp) + "x" + std::to_string(wp) +
                                     " not divisible by pooling_kernel_size " + std::to_string(k)));
  }
  if (hp > table_rows || wp > table_rows) {
    return common::fail(Error::model("gemma4 vision: patch grid " + std::to_string(hp) + "x" + std::to_string(wp) +
                                     " exceeds the position table's " + std::to_string(table_rows) + " rows"));
  }
  // With 16-pixel patches and a pooling kernel of 3, an image 96 high and 144 wide gives hp 6, wp
  // 9 and 54 patches, which later pool into 6 soft tokens.
  const int64_t n = hp * wp;
  const int64_t row_width = 3 * p * p;
  const int32_t d = static_cast<int32_t>(config.hidden_size);

  std::vector<float> patches(static_cast<size_t>(n * row_width));
  const size_t plane = static_cast<size_t>(height * width);
  for (int64_t r = 0; r < hp; ++r) {
    for (int64_t c = 0; c < wp; ++c) {
      float* dst = patches.data() + (r * wp + c) * row_width;
      for (int64_t dy = 0; dy < p; ++dy) {
        // Offset of the first pixel of line dy of this patch within a colour plane. With width 48
        // and p 16, patch r 1, c 2 starts at 16 * 48 + 32 = 800.
        const size_t at = static_cast<size_t>((r * p + dy) * width + c * p);
        for (int64_t dx = 0; dx < p; ++dx) {
          for (int64_t ch = 0; ch < 3; ++ch) {
            // Turns planar input into interleaved channels within each patch row and maps samples
            // from [0, 1] to [-1, 1]; 0.25 becomes -0.5.
            dst[(dy * p + dx) * 3 + ch] = (image.pixels[ch * plane + at + dx] + -0.5f) * 2.0f;
          }
        }
      }
    }
  }
  std::vector<int32_t> cols(n), rows(n);
  for (int64_t i = 0; i < n; ++i) {
    // Matches the row-major order of the patch matrix: in a grid 9 wide, patch 40 is at column 4,
    // row 4.
    cols[i] = static_cast<int32_t>(i % wp);
    rows[i] = static_cast<int32_t>(i / wp);
  }
  const Array patch_matrix = TRY(host_array(patches, {static_cast<int32_t>(n), static_cast<int32_t>(row_width)},
                                            mlx::Dtype::F32));
  const Array proj_t = TRY(input_proj.transpose({1, 0}, device));
  Array h = TRY(ops::matmul::matmul(patch_matrix, proj_t, device));
  const Array col_ids = TRY(host_array(cols, {static_cast<int32_t>(n)}, mlx::Dtype::I32));
  const Array row_ids = TRY(host_array(rows, {static_cast<int32_t>(n)}, mlx::Dtype::I32));
  const auto rows_used = static_cast<int32_t>(table_rows);
  // Plane 0 of the table belongs to columns and plane 1 to rows. Swapping them would transpose the
  // learned positions.
  const Array by_col = TRY(plane_rows(position_table, 0, rows_used, d, col_ids, device));
  const Array by_row = TRY(plane_rows(position_table, 1, rows_used, d, row_ids, device));
  h = TRY(ops::arith::add(h, TRY(ops::arith::add(by_col, by_row, device)), device));
  h = TRY(h.reshape({1, static_cast<int32_t>(n), d}, device));
  const auto [cos, sin] = TRY(rope_tables(static_cast<int32_t>(config.head_dim), cols, rows, config.rope_theta));
  if (common::log_enabled(common::LogLevel::Debug)) {
    common::log(common::LogLevel::Debug, kTarget, "gemma4 vision: encoder forward",
                {common::LogField::number("num_patches", n), common::LogField::number("p_h", hp),
                 common::LogField::number("p_w", wp), common::LogField::number("blocks", blocks.size())});
  }
  for (const Block& block : blocks) h = TRY(block.forward(h, cos, sin, device));

  // Pooling as one product: row t of the matrix averages the k x k patches of soft token t.
  const int64_t m = (wp / k) * (hp / k);
  std::vector<float> weights(static_cast<size_t>(m * n), 0.0f);
  const float share = 1.0f / static_cast<float>(k * k);
  // Each patch feeds exactly one soft token. With wp 9 and k 3, patch 40 at row 4, column 4 goes
  // to token 1 * 3 + 1 = 4 with weight 1/9.
  for (int64_t i = 0; i < n; ++i) weights[((rows[i] / k) * (wp / k) + cols[i] / k) * n + i] = share;
  const Array pool = TRY(host_array(weights, {static_cast<int32_t>(m), static_cast<int32_t>(n)}, mlx::Dtype::F32));
  Array pooled = TRY(ops::matmul::matmul(pool, TRY(h.reshape({static_cast<int32_t>(n), d}, device)), device));
  pooled = TRY(ops::arith::multiply(pooled, ops::arith::scalar_f32(std::sqrt(static_cast<float>(d))), device));
  pooled = TRY(pooled.reshape({1, static_cast<int32_t>(m), d}, device));
  // The second member is a multiplier, not a divisor, and it applies after the subtraction and
  // after the scaling by sqrt(d).
  if (standardization) {
    pooled = TRY(ops::arith::subtract(pooled, standardization->first, device));
    pooled = TRY(ops::arith::multiply(pooled, standardization->second, device));
  }
  return pooled;
}

// The tower's [1, m, d] output goes straight into the embedder, which changes only the last axis.
Result<Array> encode_image(const MultimodalEmbedder& embedder, const VisionModel& model,
                           const Gemma4PixelValues& image, Device device) {
  const Array pooled = TRY(model.forward(image, device));
  return embedder.forward(pooled, device);
}

}  // namespace tessel::models::gemma4::vision
