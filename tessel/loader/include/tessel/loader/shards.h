#pragma once
// Which safetensors file holds which tensor (ShardIndex), and the files themselves mapped
// read-only into memory (ShardHandle, collected in a ShardSet). Nothing is copied out here.

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessel/core/error.h"
#include "tessel/loader/safetensors.h"

namespace tessel::loader {

inline constexpr size_t MAX_TENSORS = 65536;
inline constexpr size_t MAX_SHARDS = 512;

struct ShardIndex {
  nlohmann::ordered_json metadata;  // the index file's "metadata" as read; null when absent or single-file
  std::map<std::string, std::string> weight_map;  // tensor name -> shard file name

  bool contains(const std::string& tensor) const { return weight_map.count(tensor) != 0; }
};

// model.safetensors.index.json when present, else every tensor of model.safetensors.
Result<ShardIndex> load_shard_index(const std::filesystem::path& model_dir);

// One shard file, mapped whole, read-only and shared. Unmapped when the handle goes away.
class ShardHandle {
 public:
  // The shard's real location must lie inside the model folder: a name or a symbolic link
  // that leads elsewhere is refused, as is a file shorter than its own header length says. A
  // folder inside a Hugging Face cache snapshot (models--<org>--<name>/snapshots/<revision>)
  // may link to any file of that same repository folder, where the cache keeps the blobs.
  static Result<ShardHandle> open(const std::filesystem::path& model_dir, std::string name);

  ShardHandle(ShardHandle&& other) noexcept;
  ShardHandle& operator=(ShardHandle&& other) noexcept;
  ShardHandle(const ShardHandle&) = delete;
  ShardHandle& operator=(const ShardHandle&) = delete;
  ~ShardHandle();

  const std::string& name() const { return name_; }
  const std::filesystem::path& path() const { return path_; }
  std::span<const uint8_t> bytes() const { return {data_, length_}; }

  // Parses the header afresh at every call; the result borrows from this handle.
  Result<ShardHeader> safetensors() const;

  // Lets go of the process's pages of these bytes of the mapping once what they hold has been
  // copied out: the mapping stays valid (a later read pages the file in again), but a model
  // that copies each tensor while its shards are open does not hold every weight twice until
  // they close. Only pages wholly inside `bytes` are let go, so neighbouring tensors keep
  // theirs; bytes outside this shard's mapping are left alone.
  void release_pages(std::span<const uint8_t> bytes) const;

 private:
  ShardHandle(std::string name, std::filesystem::path path, const uint8_t* data, size_t length)
      : name_(std::move(name)), path_(std::move(path)), data_(data), length_(length) {}
  void release();

  std::string name_;
  std::filesystem::path path_;
  const uint8_t* data_ = nullptr;
  size_t length_ = 0;
};

class ShardSet {
 public:
  // Opens every distinct shard the index names.
  static Result<ShardSet> open(const std::filesystem::path& model_dir, const ShardIndex& index);
  // Opens every *.safetensors file of the folder, without an index.
  static Result<ShardSet> open_dir(const std::filesystem::path& model_dir);
  // Opens the named files, several at once on up to 4 threads; all or nothing.
  static Result<ShardSet> open_filenames(const std::filesystem::path& model_dir, std::vector<std::string> names);

  // By file name in byte-wise order; the position in this order is the shard's slot number.
  std::map<std::string, ShardHandle> shards;
};

// How many threads open_filenames uses for n files.
size_t shard_open_threads(size_t file_count);

}  // namespace tessel::loader
