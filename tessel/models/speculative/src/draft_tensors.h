#pragma once
// The tensors of a drafter folder by name: the first shard, in the set's order, whose header
// lists a name supplies it. Every error text starts with the drafter's own name ("MtpDrafter",
// "DFlashDrafter", ...), so that a failed load says which drafter it was.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/loader/shards.h"
#include "tessel/mlx/array.h"
#include "tessel/models/layers/linear.h"
#include "tessel/models/layers/rms_norm.h"

namespace tessel::models::speculative {

class DraftTensors {
 public:
  // The folder's shard index and set, refused as "{word}: shard index: ..." or "{word}: open: ...".
  static Result<DraftTensors> open(const std::filesystem::path& dir, std::string word);

  // The tensor's raw data and shape, or nothing when no shard holds it; an unreadable header
  // ends the search with "{word}: safetensors: ...".
  struct Raw {
    std::string dtype;
    std::vector<uint64_t> shape;
    std::span<const uint8_t> data;
  };
  Result<std::optional<Raw>> find(const std::string& name) const;
  // Whether some readable shard lists the name (unreadable shards are passed over).
  bool has(const std::string& name) const;
  // Every name of every readable shard, shard after shard.
  std::vector<std::string> all_names() const;

  // Copies the tensor out; a name no shard holds is "{word}: tensor '{name}' not found".
  Result<mlx::Array> array(const std::string& name) const;
  Result<layers::Linear> dense(const std::string& name) const;
  Result<layers::RmsNorm> norm(const std::string& name, float eps) const;

  const loader::ShardSet& shards() const { return set_; }
  Error error(const std::string& text) const { return Error::model(word_ + ": " + text); }

 private:
  DraftTensors(loader::ShardSet set, std::string word) : set_(std::move(set)), word_(std::move(word)) {}
  loader::ShardSet set_;
  std::string word_;
};

// "[a, b, c]": a shape or a list of ids as the loaders' messages and records print them.
std::string shape_text(std::span<const int32_t> shape);
std::string ids_text(std::span<const uint32_t> ids);

}  // namespace tessel::models::speculative
