#include "folder_tensors.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace peer {

namespace st = common::safetensors;

FolderTensors::FolderTensors(const std::filesystem::path& folder) : folder_(folder) {
  auto set = tessel::loader::ShardSet::open_dir(folder);
  if (!set.ok()) throw std::runtime_error(folder.string() + ": " + set.error().display());
  set_ = std::move(*set);
  for (const auto& [name, shard] : set_.shards) {
    auto header = shard.safetensors();
    if (!header.ok()) throw std::runtime_error(folder.string() + ": " + name + ": " + header.error().display());
    // The views borrow their shapes from the header, so it stays.
    const st::Header& kept = headers_.emplace_back(std::move(*header));
    for (auto tensor : kept.names()) views_.emplace(std::string(tensor), *kept.find(tensor));
  }
}

const st::TensorView& FolderTensors::get(const std::string& name) const {
  auto it = views_.find(name);
  if (it == views_.end()) throw std::runtime_error(folder_.string() + ": no tensor " + name);
  if (it->second.dtype != st::Dtype::BF16 && it->second.dtype != st::Dtype::F16 && it->second.dtype != st::Dtype::F32)
    throw std::runtime_error(folder_.string() + ": " + name +
                             " is not a float tensor (a quantized folder cannot be converted)");
  return it->second;
}

void FolderTensors::release(const st::TensorView& tensor) {
  if (tensor.data.empty()) return;
  // Whole pages only, within the shard's mapping (which starts on a page); a page shared with a
  // neighbouring tensor is read again from the file when that one is.
  static const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = reinterpret_cast<uintptr_t>(tensor.data.data()) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(tensor.data.data() + tensor.data.size());
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace peer
