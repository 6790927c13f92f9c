#pragma once
// Tensor lookup in an open block: element types the tiers accept, and the layer rebuild.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/safetensors.h"
#include "tessel/core/error.h"
#include "tessel/kv-quant/storage.h"
#include "tessel/mlx/array.h"

namespace tessel::kv_ssd {

using common::safetensors::Header;
using common::safetensors::TensorView;

// The tensor, or nothing when absent; a tensor of an element type outside U8, F16, BF16, I32,
// U32 and F32 is refused ("KV block: unsupported dtype {}").
Result<std::optional<TensorView>> tensor_opt(const Header& header, const std::string& name);
// The same; absence is MissingTensor.
Result<TensorView> tensor_req(const Header& header, const std::string& name);
// A new array holding a copy of the tensor in its own element type and shape.
Result<mlx::Array> tensor_array(const TensorView& tensor, const std::string& name);

// Rebuilds one layer's storage from its geometry and tensors; every length is checked against
// the geometry. `seq_len` is the block's token count (no layer may hold more).
Result<kv_quant::KvStorage> read_layer(const Header& header, size_t layer, std::string_view geom, mlx::Device device,
                                       int32_t seq_len);

}  // namespace tessel::kv_ssd
