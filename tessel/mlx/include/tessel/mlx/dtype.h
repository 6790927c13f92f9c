#pragma once
// Element types and the per-call device choice.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessel::mlx {

// The element types tessel uses; any other runtime type reads as U8.
enum class Dtype : uint8_t { Bf16, F16, F32, U8, U32, I32 };

// The float types a model computes in: bf16, f16 and f32.
constexpr bool is_float(Dtype dtype) { return dtype == Dtype::Bf16 || dtype == Dtype::F16 || dtype == Dtype::F32; }

// Selects the stream of one call: a fresh default stream of that device. The names are the tensor
// runtime's device types; this build has no GPU, and both run on the CPU runtime's workers: Gpu's stream
// may take every worker thread, Cpu's half of them (at least one).
enum class Device : uint8_t { Cpu, Gpu };

// Bytes per element: 2, 2, 4, 1, 4, 4.
size_t dtype_size(Dtype dtype);
// The runtime's dtype code: 12, 9, 10, 1, 3, 7.
int dtype_runtime_code(Dtype dtype);
// The Dtype of a runtime code: 3 U32, 7 I32, 9 F16, 10 F32, 12 Bf16, every other code U8.
Dtype dtype_from_runtime_code(int code);
// "Bf16", "F16", "F32", "U8", "U32", "I32".
std::string_view dtype_debug_name(Dtype dtype);
// "Cpu", "Gpu".
std::string_view device_debug_name(Device device);

}  // namespace tessel::mlx
