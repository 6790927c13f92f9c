#pragma once
// The tensor facade every family loader reads through: lookup through the shard index, with a
// scan of the shards' headers (each parsed once) when the index does not help. The
// array-making lookups join this facade together with the tensor runtime binding.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/loader/json_reader.h"
#include "tessel/loader/shards.h"
#include "tessel/loader/tensors.h"

namespace tessel::models {

// An owned copy of one tensor, for CPU-side repacking.
struct RawTensor {
  loader::StDtype dtype = loader::StDtype::U8;
  std::vector<uint64_t> shape;
  std::vector<uint8_t> data;  // row-major, as stored
};

class Weights {
 public:
  // Borrows the set and the index (absent for a set opened without one); every header slot
  // starts empty. Both must outlive the facade.
  Weights(const loader::ShardSet& shard_set, const loader::ShardIndex* index);

  // Shard `slot`'s parsed header (slot = position in the set's name order), parsed on first use.
  Result<const loader::ShardHeader*> header(size_t slot);
  // Whether any shard's header holds the name; the index is not consulted.
  Result<bool> has(std::string_view name);
  // The first shard (in name order) whose header holds the name; nothing when none does.
  Result<std::optional<loader::MappedTensor>> scan_raw(std::string_view name);
  // Through the index when it finds the tensor, else by header scan.
  Result<RawTensor> raw(std::string_view name);

  size_t shard_count() const { return handles_.size(); }

 private:
  const loader::ShardSet& shard_set_;
  const loader::ShardIndex* index_;
  std::vector<const loader::ShardHandle*> handles_;    // by slot
  std::vector<std::optional<loader::ShardHeader>> headers_;  // filled at most once each
};

// A runtime failure whose text names an allocation failure becomes the out-of-memory error of
// the weight-loading phase; anything else passes unchanged.
Error classify_load_oom(Error error);

// config.json of the folder as one generic JSON value, keys in file order.
Result<loader::json::Value> read_raw_config(const std::filesystem::path& model_dir);

}  // namespace tessel::models
