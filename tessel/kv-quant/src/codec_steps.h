#pragma once
// Pieces of a codec decode step shared by the generic path (kvcache_decode.cpp) and the iso and
// rotor paths (kvcache_iso_rotor_decode.cpp).

#include <cstdint>
#include <span>

#include "tessel/core/error.h"
#include "tessel/kv-quant/codec_store.h"
#include "tessel/mlx/array.h"

namespace tessel::kv_quant {

// The step's shape with no tokens: the shape a new store starts from.
Shape4 without_tokens(Shape4 s);
// Appends the rows on the device's path and decodes the whole store, in the rows' type.
Result<mlx::Array> append_and_decode(CodecStore& store, const mlx::Array& rows, std::span<const float> host,
                                     mlx::Device device, int32_t ceiling);

}  // namespace tessel::kv_quant
