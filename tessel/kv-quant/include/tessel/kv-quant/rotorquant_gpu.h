#pragma once
// The rotor encode kernels tessel_rotor3_quantize and tessel_rotor4_quantize: one thread per row
// and group, each turning its group by the rotor of the uploaded table (the closed-form matrix
// of clifford.h) and writing the RotorQuant code word, scale and the row's norm. The kernels
// quantize the exact multivector (0, R1, R2, R3, 0, 0, 0, 0) and scale by the vector slots, so
// their codes decode with the CPU decoder within quantization error. There is no decode kernel.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "tessel/core/error.h"
#include "tessel/kv-quant/rotorquant.h"
#include "tessel/mlx/array.h"
#include "tessel/mlx/metal_kernel.h"

namespace tessel::kv_quant {

struct RotorGpuCodes {
  mlx::Array codes;   // U32 [n_rows · n_groups]
  mlx::Array scales;  // F32 [n_rows · n_groups]
  mlx::Array norms;   // F32 [n_rows · n_groups], every group of a row holding the row's norm
};

// Rows of any shape and float type (whole vectors of head_dim), a table of 4·ceil(head_dim / 3)
// floats; bits 3 selects the 3-bit kernel, any other value the 4-bit one.
Result<RotorGpuCodes> rotor_quantize_gpu_impl(const mlx::Array& rows, const mlx::Array& rotors, size_t head_dim,
                                              uint8_t bits);
// The outputs read back: words, scales and one norm per row.
Result<RotorEncoded> rotor_gpu_outputs_to_cpu(const mlx::Array& codes, const mlx::Array& scales,
                                              const mlx::Array& norms, size_t n_tokens, size_t n_groups);
// A rotor table as a 1-D F32 array of its floats.
Result<mlx::Array> rotor_table_to_array(std::span<const float> table);

// The header of a width (bits 3 selects the 3-bit tables, else 4-bit).
Result<std::string> build_msl_header(uint8_t bits);
Result<std::string> kernel_header_rotor3();
Result<std::string> kernel_header_rotor4();
Result<const mlx::MetalKernel*> rotor3_quant_kernel();
Result<const mlx::MetalKernel*> rotor4_quant_kernel();

}  // namespace tessel::kv_quant
