#pragma once
// Element types of the runtime and the conversions between them. bf16 and f16 are stored as
// 16-bit patterns; arithmetic on them happens in f32 and rounds back to nearest even.

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "common/half.h"

namespace tessel::tcr::detail {

// Values are the runtime's public dtype codes.
enum class DT : uint8_t { Bool = 0, U8, U16, U32, U64, I8, I16, I32, I64, F16, F32, F64, BF16, C64 };

constexpr int kDtypeCount = 14;

inline bool dt_valid(int code) { return code >= 0 && code < kDtypeCount; }
size_t dt_size(DT t);
const char* dt_name(DT t);
inline bool dt_is_float(DT t) { return t == DT::F16 || t == DT::F32 || t == DT::F64 || t == DT::BF16; }
// The float types models compute in, which the fused kernels take: f32, bf16 and f16.
inline bool dt_is_half_or_single(DT t) { return t == DT::F32 || t == DT::BF16 || t == DT::F16; }
inline bool dt_is_unsigned(DT t) { return t == DT::U8 || t == DT::U16 || t == DT::U32 || t == DT::U64; }
inline bool dt_is_signed_int(DT t) { return t == DT::I8 || t == DT::I16 || t == DT::I32 || t == DT::I64; }
inline bool dt_is_integral(DT t) { return t == DT::Bool || dt_is_unsigned(t) || dt_is_signed_int(t); }

// Result type of a binary operation: the wider operand, f16 with bf16 gives f32, an integer
// with a float gives that float, unsigned with signed gives the next signed size.
DT promote(DT a, DT b);

struct bf16_t { uint16_t bits; };
struct f16_t { uint16_t bits; };

// The conversions themselves live in common/half.h; these names are the runtime's.
inline float bf16_bits_to_f32(uint16_t h) { return common::bf16_to_f32(h); }
inline uint16_t f32_to_bf16_bits(float f) { return common::f32_to_bf16(f); }
inline float f16_bits_to_f32(uint16_t h) { return common::f16_to_f32(h); }
inline uint16_t f32_to_f16_bits(float f) { return common::f32_to_f16(f); }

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
