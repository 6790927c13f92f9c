// The vision tower's patch geometry: rotary tables, window order and segment boundaries, and
// the additive block masks built from the boundaries.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "support.h"
#include "tessel/models/jina_v4/vision.h"

namespace tessel::models::jina_v4 {

// Works in three steps: rotary rows for one frame in patch order, then a permutation that makes
// the merged tokens of each window adjacent, then the rows copied out in that order. The grid
// sides count patches; llm_h and llm_w count merged tokens.
Result<Geometry> compute_geometry(const JinaV4VisionConfig& config, uint64_t grid_t, uint64_t grid_h,
                                  uint64_t grid_w, uint64_t head_dim) {
  const uint64_t m = config.spatial_merge_size, u = config.merge_unit();
  const uint64_t llm_h = grid_h / m, llm_w = grid_w / m;
  const uint64_t per_frame = grid_h * grid_w;
  const uint64_t n = grid_t * per_frame;

  // Rotary rows in patch order: heights on the first quarter, widths on the second, the first
  // half repeated.
  const uint64_t nf = head_dim / 4;
  std::vector<double> freqs(nf);
  for (uint64_t k = 0; k < nf; ++k) {
    // With head_dim 40 there are 10 frequencies, and k = 5 gives 10000^(-10/20) = 0.01.
    freqs[k] = 1.0 / std::pow(10000.0, static_cast<double>(2 * k) / static_cast<double>(head_dim / 2));
  }
  std::vector<float> cos_rows(per_frame * head_dim, 0.0f), sin_rows(per_frame * head_dim, 0.0f);
  uint64_t j = 0;
  for (uint64_t bh = 0; bh < llm_h; ++bh) {
    for (uint64_t bw = 0; bw < llm_w; ++bw) {
      for (uint64_t mh = 0; mh < m; ++mh) {
        for (uint64_t mw = 0; mw < m; ++mw, ++j) {
          // The loops finish one merge square before starting the next, so j follows the patch
          // order and not the raster order. With m = 2, patch 5 is the second patch of the second
          // square, at height 0 and width 3.
          const double pos[2] = {static_cast<double>(bh * m + mh), static_cast<double>(bw * m + mw)};
          float* c = cos_rows.data() + j * head_dim;
          float* s = sin_rows.data() + j * head_dim;
          for (uint64_t axis = 0; axis < 2; ++axis) {
            for (uint64_t k = 0; k < nf; ++k) {
              const auto angle = static_cast<float>(pos[axis] * freqs[k]);
              c[axis * nf + k] = std::cos(angle);
              s[axis * nf + k] = std::sin(angle);
            }
          }
          // The rotation pairs column k with column k + 2 nf, so both must hold the same angle.
          // Four quarters fill the row when head_dim is a multiple of 4.
          std::copy_n(c, 2 * nf, c + 2 * nf);
          std::copy_n(s, 2 * nf, s + 2 * nf);
        }
      }
    }
  }

  // Exactly the case in which v would be 0 and the divisions by v below would fail.
  if (config.window_size / m < config.patch_size) {
    return common::fail(Error::model("jina-v4 vision: vit_merger_window_size computed as 0"));
  }
  // The window side in merged tokens: a window of 112 pixels with m = 2 and patches of 14 gives 4.
  const uint64_t v = config.window_size / m / config.patch_size;
  // The extra window takes the remainder at the edge: 10 rows with v = 4 give windows of 4, 4 and
  // 2 rows. For 8 rows the third window is empty and adds a repeated boundary.
  const uint64_t nwh = llm_h / v + 1, nww = llm_w / v + 1;
  Geometry g;
  g.cu_window_seqlens.push_back(0);
  uint64_t offset = 0;
  for (uint64_t t = 0; t < grid_t; ++t) {
    for (uint64_t a = 0; a < nwh; ++a) {
      for (uint64_t b = 0; b < nww; ++b) {
        uint64_t count = 0;
        for (uint64_t r = 0; r < v; ++r) {
          for (uint64_t c = 0; c < v; ++c) {
            const uint64_t row = a * v + r, col = b * v + c;
            if (row >= llm_h || col >= llm_w) continue;
            g.window_index.push_back(static_cast<int32_t>(offset + row * llm_w + col));
            ++count;
          }
        }
        g.cu_window_seqlens.push_back(g.cu_window_seqlens.back() + count * u);
      }
    }
    offset += llm_h * llm_w;
  }
  // Boundaries never decrease, so the repeats left by empty windows are adjacent and unique
  // removes them all.
  g.cu_window_seqlens.erase(std::unique(g.cu_window_seqlens.begin(), g.cu_window_seqlens.end()),
                            g.cu_window_seqlens.end());
  for (uint64_t t = 0; t <= grid_t; ++t) g.cu_seqlens.push_back(t * per_frame);
  // Catches grids whose patches do not form whole merge squares: 5 x 4 patches with m = 2 give 4
  // tokens here, but 20 / 4 = 5.
  if (g.window_index.size() != n / u) {
    return common::fail(Error::model("jina-v4 vision: window_index len " + std::to_string(g.window_index.size()) +
                                     " != seq/merge_unit " + std::to_string(n / u)));
  }

  // Every temporal index shares the frame's rows; window order moves whole merge units.
  g.cos.resize(n * head_dim);
  g.sin.resize(n * head_dim);
  const uint64_t unit_values = u * head_dim;
  for (size_t i = 0; i < g.window_index.size(); ++i) {
    // The token's first patch, brought back into one frame: with 24 patches per frame and u = 4,
    // token 7 starts at patch 28, which is row 4.
    const uint64_t src = (static_cast<uint64_t>(g.window_index[i]) * u % per_frame) * head_dim;
    std::memcpy(g.cos.data() + i * unit_values, cos_rows.data() + src, unit_values * sizeof(float));
    std::memcpy(g.sin.data() + i * unit_values, sin_rows.data() + src, unit_values * sizeof(float));
  }
  g.reverse_index.resize(g.window_index.size());
  for (size_t i = 0; i < g.window_index.size(); ++i) g.reverse_index[g.window_index[i]] = static_cast<int32_t>(i);
  return g;
}

// Row i is the view of patch i: boundaries {0, 2, 3} with n = 3 let patches 0 and 1 see each other
// and patch 2 only itself. Memory grows with n squared, and boundaries above n are clamped so the
// fill stays inside the buffer.
Result<mlx::Array> build_block_mask(const std::vector<uint64_t>& boundaries, uint64_t n) {
  std::vector<float> mask(n * n, -1e9f);
  for (size_t i = 0; i + 1 < boundaries.size(); ++i) {
    const uint64_t c = std::min(boundaries[i], n), e = std::min(boundaries[i + 1], n);
    for (uint64_t row = c; row < e; ++row) std::fill(mask.data() + row * n + c, mask.data() + row * n + e, 0.0f);
  }
  const auto side = static_cast<int32_t>(n);
  return host_array(mask, {1, side, side}, mlx::Dtype::F32);
}

}  // namespace tessel::models::jina_v4
