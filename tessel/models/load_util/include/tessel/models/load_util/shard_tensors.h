#pragma once
// Tensors of the encoder towers that sit beside a text decoder in a model folder. Lookups walk
// the shards in file-name order and take the first shard whose header lists the name (the
// shard index's map is not consulted); a missing tensor is Error::Loader "{what}: tensor '{}'
// not found in any shard", with the caller's family and stage as `what`.

#include <filesystem>
#include <string>
#include <string_view>

#include "tessel/core/error.h"
#include "tessel/loader/shards.h"
#include "tessel/mlx/array.h"
#include "tessel/models/load_util/load_util.h"

namespace tessel::models {

class ShardTensors {
 public:
  // The folder's shard index (model.safetensors.index.json, else model.safetensors) and its
  // shards, mapped.
  static Result<ShardTensors> open(const std::filesystem::path& model_dir);

  ShardTensors(ShardTensors&&) = default;

  // Whether any shard's header lists the name; a header that does not parse is skipped.
  bool has(std::string_view name);
  // The tensor converted to F32 and evaluated.
  Result<mlx::Array> load_f32(std::string_view name, std::string_view what);
  // The tensor in its stored element type, not evaluated.
  Result<mlx::Array> load_raw(std::string_view name, std::string_view what);

 private:
  explicit ShardTensors(loader::ShardSet shards);

  std::unique_ptr<loader::ShardSet> shards_;  // fixed address: weights_ borrows it
  std::unique_ptr<Weights> weights_;
};

}  // namespace tessel::models
