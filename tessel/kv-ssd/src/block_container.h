#pragma once
// The container side of the block writer: the tensors to write, their layout (by element-type
// rank, then name), the header text with the data area's CRC-32C, and the crash-safe file write.

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/safetensors.h"
#include "tessel/core/error.h"
#include "tessel/mlx/array.h"

namespace tessel::kv_ssd {

struct OwnedTensor {
  std::vector<uint8_t> data;
  std::vector<uint64_t> shape;
  common::safetensors::Dtype dtype = common::safetensors::Dtype::U8;

  // The evaluated array's bytes, shape and element type (1-byte types other than the named
  // ones are written as "U8").
  static Result<OwnedTensor> from_array(const mlx::Array& array);
  static OwnedTensor from_u8(std::vector<uint8_t> bytes);
  static OwnedTensor from_f32(std::span<const float> values);
  // Code words as their little-endian bytes, "U8" of 4 × words.
  static OwnedTensor from_words(std::span<const uint32_t> words);
};

using NamedTensors = std::vector<std::pair<std::string, OwnedTensor>>;

// Sorts the tensors into layout order and returns the header text, padded with spaces to a
// multiple of 8; the metadata gains "crc32c". Refusals are described in plain words.
common::Result<std::string, std::string> layout_block(std::map<std::string, std::string> metadata,
                                                      NamedTensors& tensors);

// Writes 8-byte length, header and tensors through a temporary file in the path's folder,
// synced, renamed onto the path, the folder synced. Nothing stays behind on failure.
common::Result<void, std::string> write_block_file(const std::filesystem::path& path, const std::string& header,
                                                   const NamedTensors& tensors);

}  // namespace tessel::kv_ssd
