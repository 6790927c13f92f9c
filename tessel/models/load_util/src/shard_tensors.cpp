/*
 * Serves single tensors from a model folder without going through the index's map. Opening maps
 * the shards and wraps them in a Weights facade, whose header scan answers each lookup; load_f32
 * builds on load_raw and adds the conversion.
 */
#include "tessel/models/load_util/shard_tensors.h"

namespace tessel::models {

// shards_ is declared before weights_ and so is initialized first, which makes *shards_ valid
// here. The null index leaves the header scan as the one route.
ShardTensors::ShardTensors(loader::ShardSet shards)
    : shards_(std::make_unique<loader::ShardSet>(std::move(shards))),
      weights_(std::make_unique<Weights>(*shards_, nullptr)) {}

Result<ShardTensors> ShardTensors::open(const std::filesystem::path& model_dir) {
  const loader::ShardIndex index = TRY(loader::load_shard_index(model_dir));
  return ShardTensors(TRY(loader::ShardSet::open(model_dir, index)));
}

bool ShardTensors::has(std::string_view name) {
  for (size_t slot = 0; slot < weights_->shard_count(); ++slot) {
    auto header = weights_->header(slot);
    // Failed headers are passed over here, whereas the scan behind load_raw returns their error.
    if (header.ok() && (*header)->entry(name) != nullptr) return true;
  }
  return false;
}

Result<mlx::Array> ShardTensors::load_raw(std::string_view name, std::string_view what) {
  auto found = TRY(weights_->scan_raw(name));
  if (!found) {
    return common::fail(Error::loader(std::string(what) + ": tensor '" + std::string(name) + "' not found in any shard"));
  }
  auto made = array_from_mapped(*found);
  if (!made) return common::fail(classify_load_oom(std::move(made).error()));
  return std::move(made).value();
}

Result<mlx::Array> ShardTensors::load_f32(std::string_view name, std::string_view what) {
  mlx::Array raw = TRY(load_raw(name, what));
  mlx::Array out = TRY(raw.astype(mlx::Dtype::F32, mlx::Device::Cpu));
  // Arrays are lazy, so the conversion runs here and its failure is returned to this caller.
  TRY_VOID(out.eval());
  return out;
}

}  // namespace tessel::models
