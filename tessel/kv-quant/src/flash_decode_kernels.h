#pragma once
// The split-K decode kernels over iso and rotor stores, registered by name: P1 per family and
// code width, P2 per family (one shared body). Each lives in a process-wide slot that keeps the
// kernel, or its build failure, for good.

#include <cstdint>

#include "tessel/core/error.h"
#include "tessel/mlx/metal_kernel.h"

namespace tessel::kv_quant::flash_kernels {

// Planar: 4-bit planar keys (sequence-major code, scale and rotation words), dense values.
enum class FamilyId { Rotor, RotorSymv, Iso, IsoSymv, Planar };

// bits 3 picks the 3-bit kernel, any other value the 4-bit one (planar: 4 bits only).
Result<const mlx::MetalKernel*> p1_kernel(FamilyId family, uint8_t bits);
Result<const mlx::MetalKernel*> p2_kernel(FamilyId family);

}  // namespace tessel::kv_quant::flash_kernels
