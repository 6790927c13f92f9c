/*
 * Looks tensors up by name across a drafter's shards and builds arrays and layers from them. The
 * lookup in find is the base: array turns its empty answer into an error, and dense and norm wrap
 * what array returns, so a failure at the bottom reaches the loader with its text intact.
 */
#include "draft_tensors.h"

#include "tessel/loader/safetensors.h"

namespace tessel::models::speculative {

Result<DraftTensors> DraftTensors::open(const std::filesystem::path& dir, std::string word) {
  auto index = loader::load_shard_index(dir);
  if (!index.ok()) return common::fail(Error::model(word + ": shard index: " + index.error().display()));
  auto set = loader::ShardSet::open(dir, *index);
  if (!set.ok()) return common::fail(Error::model(word + ": open: " + set.error().display()));
  // The word is moved last because both error texts above still need it.
  return DraftTensors(std::move(set).value(), std::move(word));
}

Result<std::optional<DraftTensors::Raw>> DraftTensors::find(const std::string& name) const {
  for (const auto& [file, shard] : set_.shards) {
    auto header = shard.safetensors();
    // This is stricter than has: if the first shard's header is unreadable and the second lists
    // the name, has answers true but find fails.
    if (!header.ok()) return common::fail(error("safetensors: " + header.error().display()));
    if (auto view = header->find(name)) {
      // The type name and shape are copied, but data is only a span, so the bytes behind it must
      // stay alive while the Raw is used.
      return std::optional<Raw>(Raw{std::string(loader::dtype_name(view->dtype)),
                                    std::vector<uint64_t>(view->shape.begin(), view->shape.end()),
                                    view->data});
    }
  }
  // An absent name is a success holding an empty optional, which keeps it apart from a read error.
  return std::optional<Raw>();
}

bool DraftTensors::has(const std::string& name) const {
  for (const auto& [file, shard] : set_.shards) {
    auto header = shard.safetensors();
    if (header.ok() && header->entry(name) != nullptr) return true;
  }
  return false;
}

std::vector<std::string> DraftTensors::all_names() const {
  std::vector<std::string> out;
  for (const auto& [file, shard] : set_.shards) {
    auto header = shard.safetensors();
    if (!header.ok()) continue;
    for (std::string_view name : header->names()) out.emplace_back(name);
  }
  // A name listed by two shards appears twice.
  return out;
}

Result<mlx::Array> DraftTensors::array(const std::string& name) const {
  const auto raw = TRY(find(name));
  if (!raw) return common::fail(error("tensor '" + name + "' not found"));
  return mlx::Array::from_safetensor_view(mlx::SafetensorView{raw->dtype, raw->shape, raw->data});
}

Result<layers::Linear> DraftTensors::dense(const std::string& name) const {
  return layers::Linear::dense(TRY(array(name)));
}

Result<layers::RmsNorm> DraftTensors::norm(const std::string& name, float eps) const {
  layers::RmsNorm norm;
  norm.weight = TRY(array(name));
  norm.eps = eps;
  return norm;
}

namespace {

// {2048, 6144} gives "[2048, 6144]" and an empty span gives "[]".
template <class T>
std::string list_text(std::span<const T> values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i == 0 ? "" : ", ") + std::to_string(values[i]);
  return out + "]";
}

}  // namespace

std::string shape_text(std::span<const int32_t> shape) { return list_text(shape); }
std::string ids_text(std::span<const uint32_t> ids) { return list_text(ids); }

}  // namespace tessel::models::speculative
