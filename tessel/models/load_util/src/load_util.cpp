/*
 * Finds tensors by name across a set of open shards and builds arrays and layers from them. A
 * lookup tries the shard index's map when there is one, then scans the shard headers, which are
 * parsed on first use and cached. The bytes then leave either as a plain copy or as a runtime
 * array whose source pages are released afterwards; linear layers and embeddings are assembled
 * from such arrays. Two free functions recognize out-of-memory errors and read config.json.
 */
#include "tessel/models/load_util/load_util.h"

#include <algorithm>
#include <cctype>

#include "common/json_strict.h"
#include "common/lazy_log.h"
#include "common/log.h"
#include "common/read_file.h"
#include "tessel/models/load_util/decoder_weights.h"

namespace tessel::models {
namespace {

constexpr const char* kTarget = "tessel_models::load_util";

// Copies the bytes, so the result stays valid after the shard is unmapped.
RawTensor copy_of(const loader::MappedTensor& t) {
  return RawTensor{t.dtype, t.shape, std::vector<uint8_t>(t.data.begin(), t.data.end())};
}

}  // namespace

Weights::Weights(const loader::ShardSet& shard_set, const loader::ShardIndex* index)
    : shard_set_(shard_set), index_(index) {
  // A slot is a position in this iteration order, and handles_ and headers_ share it. The pointers
  // aim into the shard set, which must therefore outlive this object.
  for (const auto& [name, handle] : shard_set_.shards) handles_.push_back(&handle);
  headers_.resize(handles_.size());
}

Result<const loader::ShardHeader*> Weights::header(size_t slot) {
  if (slot >= headers_.size()) {
    return common::fail(Error::loader("shard header index " + std::to_string(slot) + " out of range"));
  }
  // A failed parse returns before the slot is filled, so the next call tries again.
  if (!headers_[slot]) headers_[slot] = TRY(handles_[slot]->safetensors());
  return &*headers_[slot];
}

Result<bool> Weights::has(std::string_view name) {
  for (size_t slot = 0; slot < headers_.size(); ++slot) {
    // An unreadable header ends the search with its error, unless an earlier shard already listed
    // the name.
    const loader::ShardHeader* h = TRY(header(slot));
    if (h->entry(name) != nullptr) return true;
  }
  return false;
}

Result<std::optional<loader::MappedTensor>> Weights::scan_raw(std::string_view name) {
  for (size_t slot = 0; slot < headers_.size(); ++slot) {
    const loader::ShardHeader* h = TRY(header(slot));
    auto found = h->find(name);
    // The first shard in slot order that lists the name wins; later duplicates are not looked at.
    if (!found) continue;
    COMMON_LOG(common::LogLevel::Debug, kTarget, "tensor located by header scan",
               {{"tensor", std::string(name)}, {"shard", handles_[slot]->name()}});
    return std::optional<loader::MappedTensor>(loader::MappedTensor{
        name, found->dtype, std::vector<uint64_t>(found->shape.begin(), found->shape.end()), found->data});
  }
  return std::optional<loader::MappedTensor>();
}

Result<loader::MappedTensor> Weights::locate(std::string_view name) {
  if (index_ != nullptr) {
    auto outcome = TRY(loader::view_discriminated(shard_set_.shards, index_->weight_map, name));
    // Any outcome other than a found tensor falls through to the header scan, so a name the map
    // lacks can still be located. An error from the lookup itself is returned at once.
    if (outcome.kind == loader::ViewOutcome::Kind::Found && outcome.tensor.has_value()) return *outcome.tensor;
  }
  auto scanned = TRY(scan_raw(name));
  if (scanned) return std::move(*scanned);
  return common::fail(Error::loader("tensor '" + std::string(name) + "' not found in any open shard header"));
}

Result<RawTensor> Weights::raw(std::string_view name) { return copy_of(TRY(locate(name))); }

Result<mlx::Array> Weights::array(std::string_view name) { return copied(TRY(locate(name))); }

Result<mlx::Array> Weights::copied(const loader::MappedTensor& tensor) {
  auto made = array_from_mapped(tensor);
  if (!made) return common::fail(classify_load_oom(std::move(made).error()));
  // The tensor does not say which shard it came from, so each handle is offered the range. This
  // follows the array's construction, which reads those bytes.
  for (const loader::ShardHandle* handle : handles_) handle->release_pages(tensor.data);
  return std::move(made).value();
}

Result<layers::Embedding> Weights::embedding(std::string_view prefix, const QuantResolver& resolver) {
  return embedding_from_table(TRY(linear(prefix, resolver)));
}

Result<layers::Linear> Weights::linear(std::string_view prefix, const QuantResolver& resolver) {
  const std::string stem(prefix);
  // The presence of ".scales" alone decides between dense and quantized.
  if (!TRY(has(stem + ".scales"))) return layers::Linear::dense(TRY(array(stem + ".weight")));
  // Looked up before the settings are resolved, because the resolver takes it as input.
  const bool has_biases = TRY(has(stem + ".biases"));
  const layers::QuantParams params = TRY(resolver(has_biases));
  layers::QuantizedMatrix matrix;
  matrix.weight = TRY(array(stem + ".weight"));
  matrix.scales = TRY(array(stem + ".scales"));
  if (has_biases) matrix.biases = TRY(array(stem + ".biases"));
  matrix.mode = layers::quant_mode_from(params.mode);
  matrix.group_size = params.group_size;
  matrix.bits = params.bits;
  return layers::Linear::quantized(std::move(matrix));
}

// Recasts a runtime error as out-of-memory when its text holds one of the markers. Matching
// ignores case, so "Failed to Allocate buffer" counts, and the new error keeps the text as it was
// written. Errors of other kinds pass through unchanged.
Error classify_load_oom(Error error) {
  if (error.kind() != Error::Kind::Mlx) return error;
  std::string text(error.text());
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* marker : {"out of memory", "failed to allocate", "unable to allocate", "insufficient memory"}) {
    if (lower.find(marker) != std::string::npos) {
      return Error::oom(OomPhase::LoadWeights, std::nullopt, std::nullopt, std::move(text));
    }
  }
  return error;
}

Result<nlohmann::ordered_json> read_raw_config(const std::filesystem::path& model_dir) {
  auto path = model_dir / "config.json";
  auto text = common::read_whole_file(path);
  if (!text) return common::fail(Error::loader("cannot read " + path.string() + ": " + text.error().message()));
  // When a key is repeated the last value wins, rather than the file being refused.
  auto parsed = common::json::parse_ordered(*text, common::json::DuplicateKeys::KeepLast);
  if (!parsed) return common::fail(Error::loader("malformed config.json: " + parsed.error().text()));
  return std::move(parsed).value();
}

}  // namespace tessel::models
