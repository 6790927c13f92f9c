#pragma once
// Element types of the runtime and the conversions between them. bf16 and f16 are stored as
// 16-bit patterns; arithmetic on them happens in f32 and rounds back to nearest even.

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#if defined(__F16C__)
#include <immintrin.h>
#endif

namespace tessel::tcr::detail {

// Values are the runtime's public dtype codes.
enum class DT : uint8_t { Bool = 0, U8, U16, U32, U64, I8, I16, I32, I64, F16, F32, F64, BF16, C64 };

constexpr int kDtypeCount = 14;

inline bool dt_valid(int code) { return code >= 0 && code < kDtypeCount; }
size_t dt_size(DT t);
const char* dt_name(DT t);
inline bool dt_is_float(DT t) { return t == DT::F16 || t == DT::F32 || t == DT::F64 || t == DT::BF16; }
inline bool dt_is_unsigned(DT t) { return t == DT::U8 || t == DT::U16 || t == DT::U32 || t == DT::U64; }
inline bool dt_is_signed_int(DT t) { return t == DT::I8 || t == DT::I16 || t == DT::I32 || t == DT::I64; }
inline bool dt_is_integral(DT t) { return t == DT::Bool || dt_is_unsigned(t) || dt_is_signed_int(t); }

// Result type of a binary operation: the wider operand, f16 with bf16 gives f32, an integer
// with a float gives that float, unsigned with signed gives the next signed size.
DT promote(DT a, DT b);

struct bf16_t { uint16_t bits; };
struct f16_t { uint16_t bits; };

inline float bf16_bits_to_f32(uint16_t h) {
  uint32_t u = uint32_t(h) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

inline uint16_t f32_to_bf16_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  if ((u & 0x7fffffffu) > 0x7f800000u) return uint16_t((u >> 16) | 0x40);  // quiet NaN
  u += 0x7fffu + ((u >> 16) & 1u);
  return uint16_t(u >> 16);
}

inline float f16_bits_to_f32(uint16_t h) {
#if defined(__F16C__)
  return _cvtsh_ss(h);
#else
  uint32_t sign = uint32_t(h & 0x8000) << 16;
  uint32_t exp = (h >> 10) & 0x1f;
  uint32_t man = h & 0x3ff;
  uint32_t u;
  if (exp == 0) {
    if (man == 0) {
      u = sign;
    } else {
      exp = 127 - 15 + 1;
      while (!(man & 0x400)) { man <<= 1; --exp; }
      man &= 0x3ff;
      u = sign | (exp << 23) | (man << 13);
    }
  } else if (exp == 31) {
    u = sign | 0x7f800000u | (man << 13);
  } else {
    u = sign | ((exp + 127 - 15) << 23) | (man << 13);
  }
  float f;
  std::memcpy(&f, &u, 4);
  return f;
#endif
}

inline uint16_t f32_to_f16_bits(float f) {
#if defined(__F16C__)
  return _cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT);
#else
  uint32_t u;
  std::memcpy(&u, &f, 4);
  uint32_t sign = (u >> 16) & 0x8000;
  uint32_t absu = u & 0x7fffffffu;
  if (absu > 0x7f800000u) return uint16_t(sign | 0x7e00);
  if (absu >= 0x477ff000u) return uint16_t(sign | 0x7c00);  // rounds to infinity
  if (absu < 0x38800000u) {  // subnormal half
    float a;
    std::memcpy(&a, &absu, 4);
    a += 0.5f;  // exponent of 2^-1 aligns the half subnormal grid; the add rounds to even
    uint32_t r;
    std::memcpy(&r, &a, 4);
    return uint16_t(sign | (r - 0x3f000000u));
  }
  uint32_t mant_odd = (absu >> 13) & 1;
  absu += 0xc8000fffu + mant_odd;  // rebias exponent (-112 << 23) and round to even
  return uint16_t(sign | (absu >> 13));
#endif
}

template <class T> struct is_half : std::false_type {};
template <> struct is_half<bf16_t> : std::true_type {};
template <> struct is_half<f16_t> : std::true_type {};

template <class T>
inline float half_to_f32(T h) {
  if constexpr (std::is_same_v<T, bf16_t>) return bf16_bits_to_f32(h.bits);
  else return f16_bits_to_f32(h.bits);
}

template <class T>
inline T f32_to_half(float f) {
  if constexpr (std::is_same_v<T, bf16_t>) return T{f32_to_bf16_bits(f)};
  else return T{f32_to_f16_bits(f)};
}

// Value conversion between any two element types (bool is stored as uint8_t 0/1).
template <class D, class S>
inline D cvt(S s) {
  if constexpr (is_half<S>::value) {
    return cvt<D>(half_to_f32(s));
  } else if constexpr (is_half<D>::value) {
    return f32_to_half<D>(static_cast<float>(s));
  } else if constexpr (std::is_floating_point_v<S> && std::is_integral_v<D> && std::is_unsigned_v<D>) {
    // Out-of-range floats wrap through a signed 64-bit value instead of being undefined.
    return static_cast<D>(static_cast<int64_t>(s));
  } else {
    return static_cast<D>(s);
  }
}

// Calls fn with a value of the storage type of dt (uint8_t for bool); C64 is not a compute type.
template <class F>
decltype(auto) dispatch_storage(DT dt, F&& fn) {
  switch (dt) {
    case DT::Bool: return fn(uint8_t{});
    case DT::U8: return fn(uint8_t{});
    case DT::U16: return fn(uint16_t{});
    case DT::U32: return fn(uint32_t{});
    case DT::U64: return fn(uint64_t{});
    case DT::I8: return fn(int8_t{});
    case DT::I16: return fn(int16_t{});
    case DT::I32: return fn(int32_t{});
    case DT::I64: return fn(int64_t{});
    case DT::F16: return fn(f16_t{});
    case DT::F32: return fn(float{});
    case DT::F64: return fn(double{});
    case DT::BF16: return fn(bf16_t{});
    default: break;
  }
  throw std::runtime_error(std::string("unsupported element type ") + dt_name(dt));
}

// Contiguous conversion of n elements; src is read with the given element stride.
void convert(DT src_type, const void* src, int64_t src_stride, DT dst_type, void* dst, int64_t n);

}  // namespace tessel::tcr::detail
