#pragma once
// The container side of the block writer: the tensors to write, their layout (by element-type
// rank, then name), the header text with the data area's CRC-32C, and the crash-safe file write.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/safetensors.h"
#include "tessel/core/error.h"
#include "tessel/mlx/array.h"

namespace tessel::kv_ssd {

// One tensor to write: bytes it owns, or pieces of memory (the stores' own host vectors, which
// outlive the write) laid end to end, so host data goes to the file without a copy.
struct OwnedTensor {
  std::vector<uint8_t> data;
  std::vector<std::span<const uint8_t>> borrowed;  // used instead of data when not empty
  // An evaluated array, copied out only as it is written (instead of data and borrowed).
  std::optional<mlx::Array> array;
  uint64_t array_bytes = 0;
  std::vector<uint64_t> shape;
  common::safetensors::Dtype dtype = common::safetensors::Dtype::U8;

  uint64_t byte_size() const;
  // The bytes in order: data as one piece, or the borrowed pieces (not for an array).
  std::vector<std::span<const uint8_t>> pieces() const;
  // A one-dimensional tensor of the pieces, of "U8" or "F32".
  static OwnedTensor borrow(common::safetensors::Dtype dtype, std::vector<std::span<const uint8_t>> pieces);

  // The evaluated array (a second handle), its shape and element type (1-byte types other than
  // the named ones are written as "U8").
  static Result<OwnedTensor> from_array(const mlx::Array& array);
};

using NamedTensors = std::vector<std::pair<std::string, OwnedTensor>>;

// Sorts the tensors (bytes or borrowed pieces) into layout order and returns the header text,
// padded with spaces to a multiple of 8; the metadata gains "crc32c". Refusals are described in
// plain words.
common::Result<std::string, std::string> layout_block(std::map<std::string, std::string> metadata,
                                                      NamedTensors& tensors);

// Lays the tensors out and writes 8-byte length, header and data through a temporary file in
// the path's folder, synced, renamed onto the path, the folder synced. Nothing stays behind on
// failure.
common::Result<void, std::string> write_block_file(const std::filesystem::path& path,
                                                   std::map<std::string, std::string> metadata, NamedTensors& tensors);

}  // namespace tessel::kv_ssd
