#pragma once
// Tensor lookup through the shard index: a found tensor is a view into its shard's mapping.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/loader/shards.h"

namespace tessel::loader {

// One tensor's element type, shape and bytes; the bytes borrow the shard's mapping and the
// name borrows the caller's text.
struct MappedTensor {
  std::string_view name;
  StDtype dtype = StDtype::U8;
  std::vector<uint64_t> shape;
  std::span<const uint8_t> data;

  // The shape as the runtime's signed 32-bit sizes; a size that does not fit is refused
  // rather than cut to its low bits.
  Result<std::vector<int32_t>> shape_i32() const;
};

struct ViewOutcome {
  enum class Kind { Found, NotInIndex, WrongShard };
  Kind kind = Kind::NotInIndex;
  std::optional<MappedTensor> tensor;  // set for Found
};

// NotInIndex: the index has no entry; WrongShard: the named shard is not open or lacks it.
Result<ViewOutcome> view_discriminated(const std::map<std::string, ShardHandle>& shards,
                                       const std::map<std::string, std::string>& weight_map, std::string_view name);

// The same lookup with both misses turned into errors.
Result<MappedTensor> view(const std::map<std::string, ShardHandle>& shards,
                          const std::map<std::string, std::string>& weight_map, std::string_view name);

}  // namespace tessel::loader
