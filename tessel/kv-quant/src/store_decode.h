#pragma once
// Decoding a whole codec store for attention.

#include "tessel/core/error.h"
#include "tessel/kv-quant/codec_store.h"

namespace tessel::kv_quant {

// The whole store decoded on the chosen path: the device array in `dtype`, or the host values
// as an F32 array of the store's shape.
Result<mlx::Array> decoded_array(const CodecStore& store, bool use_gpu, mlx::Dtype dtype);

}  // namespace tessel::kv_quant
