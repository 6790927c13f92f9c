#pragma once
// Token order of the codec stores. Chunks arrive head-major [b, h, s, d]; every store keeps its
// rows sequence-major [b, s, h, d] so that appending a chunk adds whole tokens at the end of the
// encoded data (with b = 1 one token's row is the h·d values of all heads), and decodes return
// head-major again.

#include <cstdint>
#include <span>
#include <vector>

namespace tessel::kv_quant {

// [b, h, s, d] -> [b, s, h, d]. `data` holds at least b·h·s·d values; extra values are ignored.
std::vector<float> transpose_heads_seq(std::span<const float> data, int32_t b, int32_t h, int32_t s, int32_t d);
// [b, s, h, d] -> [b, h, s, d], the same swap of the two middle axes.
std::vector<float> transpose_seq_heads(std::span<const float> data, int32_t b, int32_t s, int32_t h, int32_t d);

}  // namespace tessel::kv_quant
