/*
 * Answers size, name and promotion questions about element types, and converts runs of elements
 * between them. A conversion enters through convert, which copies bytes when nothing changes and
 * otherwise turns the two runtime type codes into C++ storage types by nested dispatch. The typed
 * loop then picks a vector path for contiguous half/f32 pairs, or falls back to cvt one element at
 * a time. Nothing here keeps mutable state.
 */
#include "tcr-dtype.h"

#include <algorithm>
#include <stdexcept>

#include "tcr-half-x8.h"

namespace tessel::tcr::detail {

size_t dt_size(DT t) {
  switch (t) {
    case DT::Bool: case DT::U8: case DT::I8: return 1;
    case DT::U16: case DT::I16: case DT::F16: case DT::BF16: return 2;
    case DT::U32: case DT::I32: case DT::F32: return 4;
    case DT::U64: case DT::I64: case DT::F64: case DT::C64: return 8;
  }
  return 1;
}

const char* dt_name(DT t) {
  // Indexed by the enum's numeric value, so the order must follow the DT declaration and the
  // length must match kDtypeCount.
  static const char* names[] = {"bool", "uint8", "uint16", "uint32", "uint64", "int8", "int16",
                                "int32", "int64", "float16", "float32", "float64", "bfloat16", "complex64"};
  auto i = static_cast<int>(t);
  return i < kDtypeCount ? names[i] : "unknown";
}

DT promote(DT a, DT b) {
  if (a == b) return a;
  if (a == DT::C64 || b == DT::C64) return DT::C64;
  bool fa = dt_is_float(a), fb = dt_is_float(b);
  if (fa && fb) {
    if (a == DT::F64 || b == DT::F64) return DT::F64;
    return DT::F32;  // f32 with a half type, or f16 with bf16
  }
  // The float wins whatever the integer's width: I64 with F16 gives F16.
  if (fa) return a;
  if (fb) return b;
  if (a == DT::Bool) return b;
  if (b == DT::Bool) return a;
  bool ua = dt_is_unsigned(a), ub = dt_is_unsigned(b);
  if (ua == ub) return dt_size(a) >= dt_size(b) ? a : b;
  DT u = ua ? a : b, s = ua ? b : a;
  // A wider signed type already holds the unsigned range, as I64 does for U32. Otherwise the
  // result is the signed size above the unsigned one: U8 with I8 gives I16, U32 with I8 gives I64.
  // U64 also gives I64, which cannot hold its upper half.
  if (dt_size(s) > dt_size(u)) return s;
  switch (dt_size(u)) {
    case 1: return DT::I16;
    case 2: return DT::I32;
    default: return DT::I64;
  }
}

namespace {

#if defined(__AVX2__)
// Eight f32 values rounded to bf16 exactly as f32_to_bf16_bits does (nearest even, NaNs kept
// quiet), each pattern in the low half of a 32-bit lane.
inline __m256i f32x8_to_bf16_bits(const float* src) { return x8::bf16_bits(_mm256_loadu_ps(src)); }
#endif

template <class S, class D>
void convert_typed(const S* src, int64_t stride, D* dst, int64_t n, bool to_bool) {
  if constexpr (std::is_same_v<D, uint8_t>) {
    // Bool and U8 share uint8_t storage, so only this flag tells them apart. Testing against zero
    // makes 0.5 and 256 both 1, where a plain cast to uint8_t would give 0.
    if (to_bool) {
      for (int64_t i = 0; i < n; ++i) dst[i] = cvt<double>(src[i * stride]) != 0.0;
      return;
    }
  }
  if constexpr (std::is_same_v<S, bf16_t> && std::is_same_v<D, float>) {
    const uint16_t* s = reinterpret_cast<const uint16_t*>(src);
    if (stride == 1) {
      int64_t i = 0;
#if defined(__AVX2__)
      for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        // A bf16 pattern is the top half of an f32: 0x3F80 shifted by 16 is 0x3F800000, which is
        // 1.0.
        _mm256_storeu_ps(dst + i, _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16)));
      }
#endif
      for (; i < n; ++i) dst[i] = bf16_bits_to_f32(s[i]);
      return;
    }
  } else if constexpr (std::is_same_v<S, float> && std::is_same_v<D, bf16_t>) {
    uint16_t* d = reinterpret_cast<uint16_t*>(dst);
    if (stride == 1) {
      int64_t i = 0;
#if defined(__AVX2__)
      for (; i + 16 <= n; i += 16) {
        const __m256i lo = f32x8_to_bf16_bits(src + i), hi = f32x8_to_bf16_bits(src + i + 8);
        // The pack works within 128-bit lanes and leaves quarters ordered lo, hi, lo, hi; 0xD8
        // picks 0, 2, 1, 3 to restore element order.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i),
                            _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8));
      }
#endif
      for (; i < n; ++i) d[i] = f32_to_bf16_bits(src[i]);
      return;
    }
  }
#if defined(__F16C__) && defined(__AVX__)
  if constexpr (std::is_same_v<S, f16_t> && std::is_same_v<D, float>) {
    if (stride == 1) {
      int64_t i = 0;
      for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
      for (; i < n; ++i) dst[i] = f16_bits_to_f32(src[i].bits);
      return;
    }
  } else if constexpr (std::is_same_v<S, float> && std::is_same_v<D, f16_t>) {
    if (stride == 1) {
      int64_t i = 0;
      for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                         _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT));
      for (; i < n; ++i) dst[i].bits = f32_to_f16_bits(src[i]);
      return;
    }
  }
#endif
  if (stride == 1) {
    for (int64_t i = 0; i < n; ++i) dst[i] = cvt<D>(src[i]);
  } else {
    // The stride counts elements, not bytes, and 0 repeats a single source value.
    for (int64_t i = 0; i < n; ++i) dst[i] = cvt<D>(src[i * stride]);
  }
}

}  // namespace

void convert(DT src_type, const void* src, int64_t src_stride, DT dst_type, void* dst, int64_t n) {
  // C64 can pass only through this branch, since dispatch_storage throws for it. The buffers must
  // not overlap here.
  if (src_type == dst_type && src_stride == 1) {
    std::memcpy(dst, src, static_cast<size_t>(n) * dt_size(src_type));
    return;
  }
  bool to_bool = dst_type == DT::Bool;
  dispatch_storage(src_type, [&](auto s) {
    using S = decltype(s);
    dispatch_storage(dst_type, [&](auto d) {
      using D = decltype(d);
      convert_typed(static_cast<const S*>(src), src_stride, static_cast<D*>(dst), n, to_bool);
    });
  });
}

}  // namespace tessel::tcr::detail
