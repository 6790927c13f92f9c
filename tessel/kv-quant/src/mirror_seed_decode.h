#pragma once
// A whole store decoded for a bf16 mirror seed.

#include "tessel/core/error.h"
#include "tessel/kv-quant/codec_store.h"

namespace tessel::kv_quant {

// The store's tokens as bf16 [B, H, S, D] (possibly a strided view). On the device, the host
// codes of a q8 store or of a 4-bit turbo store on the built-in codebook (a store rebuilt from
// disk holds only those) go through the codec's kernel in one parallel pass, as the kernel rows
// they would be after an upload; every other store decodes as attention decodes it.
Result<mlx::Array> decode_for_mirror(const CodecStore& store, mlx::Device device);

}  // namespace tessel::kv_quant
