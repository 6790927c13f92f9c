#pragma once
// The image path's position pieces: three-axis (temporal, height, width) positions of an image
// prompt and the M-RoPE cosine and sine tables built from them.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/models/jina_v4/config.h"

namespace tessel::models::jina_v4 {

// Three position lists of one prompt, each as long as the prompt.
struct RopeIndex3D {
  std::vector<int64_t> temporal;
  std::vector<int64_t> height;
  std::vector<int64_t> width;
};

// Text before the image counts up on all three axes; the image's merged tokens share the
// temporal position of the first and spread over rows and columns; text after continues from
// one past the largest position so far.
Result<RopeIndex3D> get_rope_index(std::span<const int64_t> ids, uint32_t image_token_id, uint64_t grid_t,
                                   uint64_t grid_h, uint64_t grid_w, uint64_t merge_size);

struct MropeParams {
  uint64_t head_dim = 0;
  double base = 0.0;
  std::vector<uint64_t> sections;  // 16, 24, 24 unless the configuration gives its own
};
MropeParams mrope_params(const JinaV4Config& config);

// cos and sin, L x D each (row-major), the sections' frequencies reading their own axis.
Result<std::pair<std::vector<float>, std::vector<float>>> build_mrope_tables(const RopeIndex3D& positions,
                                                                             uint64_t head_dim,
                                                                             std::span<const uint64_t> sections,
                                                                             double base);
// An f32 table as a bf16 array of the shape.
Result<mlx::Array> upload_bf16(const std::vector<float>& table, const std::vector<int32_t>& shape);

}  // namespace tessel::models::jina_v4
