/*
 * Encodes rows stored head after head into codes and scales stored token after token. Each encoder
 * first has the buffer sizes checked, then walks tokens and groups, gathers one group into a small
 * stack buffer as f32 and passes it to the group routine, which writes the codes in place and
 * returns the scale. Since a token's row is its heads side by side, a group may span several
 * heads, and the gathering step joins the pieces. The loops do no bounds checks of their own and
 * rely on the check up front.
 */
#include "row_encode.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "codec_math.h"
#include "common/half.h"
#include "tessel/kv-quant/q8.h"
#include "tessel/kv-quant/turboquant.h"
#include "turbo_kernel_calls.h"

namespace tessel::kv_quant {

using mlx::Dtype;

namespace {

// Elements [at, at + n) of the rows as f32 (every conversion is exact).
void widen(const HeadMajorRows& r, int64_t at, int32_t n, float* to) {
  if (r.dtype == Dtype::F32) {
    std::memcpy(to, r.bytes.data() + at * 4, size_t(n) * 4);
    return;
  }
  // The offset counts elements, so it is added after the cast to 16-bit units.
  const auto* p = reinterpret_cast<const uint16_t*>(r.bytes.data()) + at;
  int32_t i = 0;
  if (r.dtype == Dtype::Bf16) {
#if defined(__AVX2__)
    for (; i + 8 <= n; i += 8) {
      // A bf16 value is the upper half of an f32, so widening to 32 bits and shifting left by 16
      // is the whole conversion. The scalar loop after it takes the remaining n % 8 values.
      const __m256i wide = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i), _mm256_slli_epi32(wide, 16));
    }
#endif
    for (; i < n; ++i) to[i] = common::bf16_to_f32(p[i]);
    return;
  }
  for (; i < n; ++i) to[i] = common::f16_to_f32(p[i]);
}

// Values [p, p + n) of token t's row (its heads side by side) as f32, crossing heads where the
// range does.
void gather(const HeadMajorRows& r, int32_t t, int64_t p, int32_t n, float* to) {
  while (n > 0) {
    // With dim 96, a group of 128 starting at p = 64 takes 32 values from head 0 at d = 64, then
    // 96 from head 1 at d = 0.
    const int64_t h = p / r.dim, d = p % r.dim;
    const int32_t run = static_cast<int32_t>(std::min<int64_t>(n, r.dim - d));
    widen(r, (h * r.tokens + t) * r.dim + d, run, to);
    to += run;
    p += run;
    n -= run;
  }
}

int64_t element_size(Dtype dtype) { return dtype == Dtype::F32 ? 4 : 2; }

// Requires exact sizes, neither short nor long, because the encoders index the spans from these
// products alone.
Result<void> check(const char* fn, const HeadMajorRows& r, int32_t group, int64_t code_bytes_per_token,
                   std::span<uint8_t> codes, std::span<uint8_t> scales) {
  const int64_t width = int64_t(r.heads) * r.dim;
  auto refuse = [&](const std::string& what) { return common::fail(Error::quant(std::string(fn) + ": " + what)); };
  if (!row_encoders_read(r.dtype)) return refuse("elements of this type are not read");
  // The sign tests precede the remainder and the sizes derived from it. Zero tokens pass, and then
  // all buffers must be empty.
  if (r.heads <= 0 || r.tokens < 0 || r.dim <= 0 || width % group != 0)
    return refuse(std::to_string(r.heads) + " heads of " + std::to_string(r.dim) + " do not tile into groups of " +
                  std::to_string(group));
  const int64_t values = width * r.tokens;
  if (int64_t(r.bytes.size()) != values * element_size(r.dtype))
    return refuse("the rows hold " + std::to_string(r.bytes.size()) + " bytes, " + std::to_string(values) +
                  " values need " + std::to_string(values * element_size(r.dtype)));
  if (int64_t(codes.size()) != code_bytes_per_token * r.tokens || int64_t(scales.size()) != values / group * 4)
    return refuse("the code and scale buffers (" + std::to_string(codes.size()) + " and " +
                  std::to_string(scales.size()) + " bytes) do not fit " + std::to_string(r.tokens) + " rows");
  return {};
}

}  // namespace

bool row_encoders_read(Dtype dtype) { return dtype == Dtype::F32 || dtype == Dtype::Bf16 || dtype == Dtype::F16; }

Result<void> q8_encode_rows(const HeadMajorRows& rows, int32_t group, std::span<uint8_t> codes,
                            std::span<uint8_t> scales) {
  if (group != kQ8GroupSize && group != kQ8NarrowGroupSize)
    return common::fail(Error::quant("q8_encode_rows: groups of " + std::to_string(group) + " are not a q8 layout"));
  const int64_t width = int64_t(rows.heads) * rows.dim;
  TRY_VOID(check("q8_encode_rows", rows, group, width, codes, scales));
  const int64_t groups = width / group;
  // Sized for the wider layout; the narrow one fills only the front.
  alignas(32) float values[kQ8GroupSize];
  for (int32_t t = 0; t < rows.tokens; ++t)
    for (int64_t g = 0; g < groups; ++g) {
      gather(rows, t, g * group, group, values);
      auto* out = reinterpret_cast<int8_t*>(codes.data() + t * width + g * group);
      const float scale = codec::q8_encode_group<false>(values, out, group);
      // memcpy because the scales are a byte span with no promised float alignment.
      std::memcpy(scales.data() + (t * groups + g) * 4, &scale, 4);
    }
  return {};
}

Result<void> turbo4_encode_rows(const HeadMajorRows& rows, std::span<uint8_t> codes, std::span<uint8_t> scales) {
  const int64_t width = int64_t(rows.heads) * rows.dim;
  TRY_VOID(check("turbo4_encode_rows", rows, kTurboGroupSize, width / 2, codes, scales));
  alignas(32) float values[kTurboGroupSize];
  for (int32_t t = 0; t < rows.tokens; ++t)
    for (int64_t p = 0; p < width; p += kTurboGroupSize) {
      gather(rows, t, p, kTurboGroupSize, values);
      const int64_t at = t * width + p;
      // Two codes share a byte, so the group starting at value 64 writes from byte 32 and its
      // scale goes to bytes 8 to 11.
      const float scale = turbo_kernels::encode_builtin_group(4, values, codes.data() + at / 2);
      std::memcpy(scales.data() + at / kTurboGroupSize * 4, &scale, 4);
    }
  return {};
}

}  // namespace tessel::kv_quant
