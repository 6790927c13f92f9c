// Reading tensors of one checkpoint folder through the shard index and its mapped shards.

#include "tessel/audio/tts_model.h"
#include "tessel/loader/tensors.h"

namespace tessel::audio::tts {

// The index comes first because the set of shards is opened from it. The returned checkpoint owns
// both, and a loader error is turned into a model load error.
TtsResult<Checkpoint> Checkpoint::open(const std::filesystem::path& dir) {
  auto index = loader::load_shard_index(dir);
  if (!index.ok()) return common::fail(TtsError::model_load(index.error().display()));
  auto shards = loader::ShardSet::open(dir, *index);
  if (!shards.ok()) return common::fail(TtsError::model_load(shards.error().display()));
  return Checkpoint{std::move(index).value(), std::move(shards).value()};
}

TtsResult<Array> Checkpoint::load_tensor(const std::string& name) const {
  // The lambda gives the loader's error type a place to return to, so that one exit below can put
  // the tensor name in front of whatever went wrong.
  auto read = [&]() -> Result<Array> {
    loader::MappedTensor tensor = TRY(loader::view(shards.shards, index.weight_map, name));
    TRY(tensor.shape_i32());  // a size past 32 bits is refused, not cut
    return Array::from_safetensor_view(
        mlx::SafetensorView{loader::dtype_name(tensor.dtype), tensor.shape, tensor.data});
  };
  auto array = read();
  if (!array.ok()) return common::fail(TtsError::model_load(name + ": " + array.error().display()));
  return std::move(array).value();
}

// Only a name the index lacks counts as absent; a listed tensor that cannot be read is still an
// error.
TtsResult<std::optional<Array>> Checkpoint::load_optional(const std::string& name) const {
  if (!index.contains(name)) return std::optional<Array>();
  return std::optional<Array>(TRY(load_tensor(name)));
}

}  // namespace tessel::audio::tts
