#pragma once
// Every tensor of a safetensors model folder's shards, viewed in place (the shards stay mapped
// while the value lives). Throws std::runtime_error naming the folder and the fault.

#include <deque>
#include <filesystem>
#include <map>
#include <string>

#include "common/safetensors.h"
#include "tessel/loader/shards.h"

namespace peer {

class FolderTensors {
 public:
  explicit FolderTensors(const std::filesystem::path& folder);

  // A float tensor (bf16, f16 or f32) by name; a missing or quantized one throws.
  const common::safetensors::TensorView& get(const std::string& name) const;
  bool has(const std::string& name) const { return views_.contains(name); }
  const std::map<std::string, common::safetensors::TensorView>& all() const { return views_; }
  // Lets go of the memory a tensor's read pages hold: a writer that walks every tensor of a
  // model once calls it after each, so the model's bytes are never resident all at once (the
  // pages come back from the file if the tensor is read again).
  static void release(const common::safetensors::TensorView& tensor);

 private:
  std::filesystem::path folder_;
  tessel::loader::ShardSet set_;
  std::deque<common::safetensors::Header> headers_;
  std::map<std::string, common::safetensors::TensorView> views_;
};

}  // namespace peer
