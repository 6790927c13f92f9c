#pragma once
// The safetensors container as the loader names it; the reader itself is common's, shared
// with quarry's embedding model.

#include "common/safetensors.h"

namespace tessel::loader {

using StDtype = common::safetensors::Dtype;
using common::safetensors::dtype_from_name;
using common::safetensors::dtype_name;
using common::safetensors::dtype_size;
using common::safetensors::kMaxHeaderBytes;
using ShardHeader = common::safetensors::Header;
using ShardHeaderError = common::safetensors::HeaderError;
using TensorEntry = common::safetensors::TensorEntry;
using TensorView = common::safetensors::TensorView;

}  // namespace tessel::loader
