#pragma once
// The tensor facade every family loader reads through: lookup through the shard index, with a
// scan of the shards' headers (each parsed once) when the index does not help; tensors come
// back as runtime arrays or as host copies for CPU-side repacking.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessel/core/error.h"
#include "tessel/loader/shards.h"
#include "tessel/loader/tensors.h"
#include "tessel/mlx/array.h"
#include "tessel/models/layers/embedding.h"
#include "tessel/models/layers/linear.h"
#include "tessel/models/layers/quant.h"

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
  // The same lookup, the tensor copied straight from the mapping into a runtime array of its
  // stored element type; an allocation failure becomes the out-of-memory error of loading.
  Result<mlx::Array> array(std::string_view name);
  // A found tensor copied so, its mapped pages then let go (ShardHandle::release_pages).
  Result<mlx::Array> copied(const loader::MappedTensor& tensor);

  // The layer "{prefix}.weight": dense when "{prefix}.scales" is absent (the resolver is then
  // not asked); otherwise quantized with the parameters the resolver gives for whether
  // "{prefix}.biases" exists, scales and biases in their stored element type.
  using QuantResolver = std::function<Result<layers::QuantParams>(bool has_biases)>;
  Result<layers::Linear> linear(std::string_view prefix, const QuantResolver& resolver);
  // The same tensors as a token table.
  Result<layers::Embedding> embedding(std::string_view prefix, const QuantResolver& resolver);

  size_t shard_count() const { return handles_.size(); }

 private:
  // The tensor's view by index, else by header scan; the not-found error otherwise.
  Result<loader::MappedTensor> locate(std::string_view name);

  const loader::ShardSet& shard_set_;
  const loader::ShardIndex* index_;
  std::vector<const loader::ShardHandle*> handles_;    // by slot
  std::vector<std::optional<loader::ShardHeader>> headers_;  // filled at most once each
};

// A new array holding a copy of the tensor in its stored element type. A size beyond the
// runtime's signed 32-bit sizes is refused rather than cut to its low bits.
Result<mlx::Array> array_from_mapped(const loader::MappedTensor& tensor);

// F16 and F32 arrays converted to Bf16 on the CPU stream; any other array returned as is.
Result<mlx::Array> bf16_scales(mlx::Array array);
// The array converted to Bf16 on the CPU stream unless it already is Bf16.
Result<mlx::Array> bf16_param(mlx::Array array);

// A 4-bit affine table in the runtime's layout: packed U32 codes [rows, cols / 8], F16 scales
// and biases [rows, cols / group_size].
struct Int4Table {
  mlx::Array weight;
  mlx::Array scales;
  mlx::Array biases;

  // The table as the layers hold it: affine, 4 bits, the group size it was made with.
  layers::QuantizedMatrix into_matrix(int32_t group_size) &&;
};

// Re-quantizes the float table "{prefix}.weight" (F16, BF16 or F32, read by its stored type) to
// 4-bit affine on the CPU, for checkpoints whose embedding is stored unquantized beside
// rotation-quantized layers.
Result<Int4Table> quantize_embedding_int4(Weights& weights, std::string_view prefix, int32_t group_size);

// A runtime failure whose text names an allocation failure becomes the out-of-memory error of
// the weight-loading phase; anything else passes unchanged.
Error classify_load_oom(Error error);

// config.json of the folder as one generic JSON value, keys in file order.
Result<nlohmann::ordered_json> read_raw_config(const std::filesystem::path& model_dir);

}  // namespace tessel::models
