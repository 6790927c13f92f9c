/*
 * Ranks the channels of a model's key and value projection weights by row norm and returns the
 * strongest ones of each KV head as a KvCalibration record. calibrate_model drives the pass: it
 * takes the head geometry from config.json, turns the recipe into a channel count, opens the
 * shards, works out how the weights are named and then goes layer by layer. top_k_norm_indices
 * does the ranking, through dequantized floats when a weight has a .scales sibling and straight
 * from the mapped bytes otherwise. The mapped bytes borrow from the ShardSet, so it has to stay
 * open until the ranking is done. The record is handed back to the caller rather than written to
 * disk.
 */
#include "tessel/loader/calibration.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>

#include <sys/mman.h>
#include <unistd.h>

#include "common/half.h"
#include "common/lazy_log.h"
#include "common/log.h"
#include "common/utf8.h"
#include "tessel/quant/affine.h"
#include "tessel/quant/mxfp.h"

namespace tessel::loader {
namespace {

constexpr const char* kTarget = "tessel_loader::calibration";

using common::LogField;

// An accepted recipe name and the internal recipe it resolves to, which is the name
// outlier_fraction understands and the record stores.
struct RecipeRow {
  std::string_view name;
  std::string_view internal;
};
// Several names share one internal recipe: turbo3 and turbo4 both become turboquant35. The
// internal names are listed as their own aliases, so a name that was already resolved resolves
// again to itself.
constexpr RecipeRow kRecipes[] = {
    {"turbo2", "turboquant25"}, {"turbo2_tcq", "turboquant25"}, {"turboquant25", "turboquant25"},
    {"turbo3", "turboquant35"}, {"turbo3_tcq", "turboquant35"}, {"turbo4", "turboquant35"},
    {"turboquant35", "turboquant35"},
};

// Replaces from left to right and continues after each match, so text that came from `to` is not
// searched again. `from` must not be empty: an empty one matches at every position without moving
// `start` on.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    out.append(text.substr(start, at - start)).append(to);
    start = at + from.size();
  }
  return out.append(text.substr(start));
}

// Gives "[8, 64]" for a matrix and "[]" for a scalar; used in error texts.
std::string shape_list(const std::vector<uint64_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

// A non-negative integer of at most 2^32 - 1 at the top level of config.json.
std::optional<uint32_t> top_level_u32(const ModelConfig& config, std::string_view key) {
  const Json* v = config.extra(key);
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  // Unsigned values are compared as unsigned, because one above the signed 64-bit maximum would
  // turn negative if it were read through the signed branch below.
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (u <= UINT32_MAX) return static_cast<uint32_t>(u);
    return std::nullopt;
  }
  const int64_t i = v->get<int64_t>();
  if (i >= 0 && i <= static_cast<int64_t>(UINT32_MAX)) return static_cast<uint32_t>(i);
  return std::nullopt;
}

// Trailing slashes go first, since the filename of "/models/foo/" is empty while that of
// "/models/foo" is "foo". A path that leaves no usable name, such as "/" or "..", gives "unknown",
// and so does a name that is not UTF-8, because the name ends up in JSON text.
std::string model_name_of(const std::filesystem::path& dir) {
  std::string text = dir.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::string name = std::filesystem::path(text).filename().string();
  if (name.empty() || name == "." || name == ".." || name == "/" || !common::is_valid_utf8(name)) return "unknown";
  return name;
}

// The digits right after the first `marker`, as [begin, end) in name; nothing when none follow.
std::optional<std::pair<size_t, size_t>> digits_after(std::string_view name, std::string_view marker) {
  // Only the first occurrence of the marker counts. In "model.layers.12.mlp" the marker ".layers."
  // ends at 13, so the result is [13, 15), which covers "12".
  const size_t at = name.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t begin = at + marker.size();
  size_t end = begin;
  while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
  if (end == begin) return std::nullopt;
  return std::pair(begin, end);
}

// True for tensors of a vision or audio encoder, at the start of the name or as a dotted part
// further in. Their attention layers can carry k_proj and v_proj weights too, and must not be
// taken for the text model's when the naming is detected.
bool in_a_tower(std::string_view name) {
  return name.starts_with("vision_tower") || name.starts_with("audio_tower") ||
         name.find(".vision_tower.") != std::string_view::npos || name.find(".audio_tower.") != std::string_view::npos;
}

Error loader_error(std::string text) { return Error::loader(std::move(text)); }

// Bytes per value of the float types a weight may be stored in (F32, F16, BF16).
size_t float_width(StDtype dtype) { return dtype == StDtype::F32 ? 4 : 2; }

// Why n bytes of `dtype` cannot be read as floats, or nothing when they can.
std::optional<std::string> float_conversion_failure(size_t n, StDtype dtype) {
  // The type is checked before the width, because float_width answers 2 for every type other than
  // F32 and would be meaningless for an integer type.
  if (dtype != StDtype::F32 && dtype != StDtype::F16 && dtype != StDtype::BF16) {
    return "unsupported dtype " + std::string(dtype_name(dtype)) + " for kv-calibrate (expected F32, BF16, or F16)";
  }
  const size_t width = float_width(dtype);
  if (n % width != 0) {
    return std::string(dtype_name(dtype)) + " byte count " + std::to_string(n) + " not divisible by " +
           std::to_string(width);
  }
  return std::nullopt;
}

// Sum of squares of each row, added in order from the first element in 32-bit floats, every
// square rounded before it is added (this file is built without fused multiply-adds). Sixteen
// rows go side by side: a tile of their columns is turned so that each row's values lie in one
// lane, and each lane keeps its own sequential sum, so the bits are those of one row at a time.
// `at(i)` is element i of the row-major matrix as a float.
template <class At>
std::vector<float> row_norms(const At& at, size_t rows, size_t width) {
  // A tile is 256 columns by 16 lanes of 4 bytes, 16 KiB on the stack.
  constexpr size_t kRows = 16, kCols = 256;
  std::vector<float> norms(rows, 0.0f);
  float tile[kCols][kRows];
  size_t r = 0;
  // Handles full groups of sixteen rows and leaves the rest to the loop below: with 40 rows, two
  // groups run here and the last 8 rows go one at a time.
  for (; r + kRows <= rows; r += kRows) {
    float acc[kRows] = {};
    // `acc` lives outside this loop, so each lane's sum carries over from tile to tile. A width of
    // 600 is taken as 256, 256 and 88 columns.
    for (size_t j0 = 0; j0 < width; j0 += kCols) {
      const size_t n = std::min(kCols, width - j0);
      for (size_t lane = 0; lane < kRows; ++lane) {
        const size_t base = (r + lane) * width + j0;
        for (size_t j = 0; j < n; ++j) tile[j][lane] = at(base + j);
      }
      // Columns must stay the outer loop here: each lane then adds its squares in column order, as
      // the single-row loop does, and a row's norm does not depend on which loop handled it.
      for (size_t j = 0; j < n; ++j)
        for (size_t lane = 0; lane < kRows; ++lane) acc[lane] += tile[j][lane] * tile[j][lane];
    }
    for (size_t lane = 0; lane < kRows; ++lane) norms[r + lane] = std::sqrt(acc[lane]);
  }
  for (; r < rows; ++r) {
    float acc = 0.0f;
    for (size_t j = 0; j < width; ++j) {
      const float x = at(r * width + j);
      acc += x * x;
    }
    norms[r] = std::sqrt(acc);
  }
  return norms;
}

// Maps the pages of a weight about to be read in one request instead of a fault at a time; a
// kernel without the request just faults them in as they are read.
void prefault(std::span<const uint8_t> bytes) {
#ifdef MADV_POPULATE_READ
  if (bytes.empty()) return;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // madvise needs a start on a page boundary, so the address is rounded down: with 4096-byte
  // pages, 0x12345 becomes 0x12000. The end may lie inside a page. The call's result is ignored
  // because the request only affects speed; the reads that follow work either way.
  const uintptr_t begin = reinterpret_cast<uintptr_t>(bytes.data()) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(bytes.data() + bytes.size());
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_READ);
#else
  (void)bytes;
#endif
}

// The row norms of a plain F32, F16 or BF16 weight read straight from its bytes, element by
// element as bytes_to_f32 converts them: no float copy of the matrix is made.
std::vector<float> plain_row_norms(std::span<const uint8_t> bytes, StDtype dtype, size_t rows, size_t width) {
  prefault(bytes);
  const uint8_t* p = bytes.data();
  // Copies the two bytes out instead of casting the pointer, since a tensor's offset in the file
  // need not be aligned for a 16-bit load.
  auto half_at = [p](size_t i) {
    uint16_t bits;
    std::memcpy(&bits, p + 2 * i, 2);
    return bits;
  };
  // The default case reads F32, so the caller must already have ruled out other types and partial
  // elements; plain_weight does that for top_k_norm_indices.
  switch (dtype) {
    case StDtype::BF16:
      // A BF16 value is the upper half of an F32, so shifting it into place is exact: 0x3F80
      // becomes 0x3F800000, which is 1.0.
      return row_norms([&](size_t i) { return std::bit_cast<float>(static_cast<uint32_t>(half_at(i)) << 16); }, rows,
                       width);
    case StDtype::F16:
      return row_norms([&](size_t i) { return common::f16_to_f32(half_at(i)); }, rows, width);
    default:
      return row_norms(
          [p](size_t i) {
            float x;
            std::memcpy(&x, p + 4 * i, 4);
            return x;
          },
          rows, width);
  }
}

// A tensor's element type, shape and bytes, the bytes borrowed from the shard's mapping.
struct MappedWeight {
  std::vector<uint64_t> shape;
  StDtype dtype = StDtype::U8;
  std::span<const uint8_t> data;
};

// Finds a tensor in two steps, name to shard file and then name to header entry, with an error of
// its own for each way to miss. The shard's header is parsed again on every call.
Result<MappedWeight> map_tensor(const ShardSet& shards, const std::map<std::string, std::string>& weight_map,
                                const std::string& name) {
  auto entry = weight_map.find(name);
  if (entry == weight_map.end()) return common::fail(loader_error("tensor '" + name + "' not found in shard index"));
  auto shard = shards.shards.find(entry->second);
  if (shard == shards.shards.end()) {
    return common::fail(loader_error("shard '" + entry->second + "' not open (needed for '" + name + "')"));
  }
  const ShardHeader header = TRY(shard->second.safetensors());
  auto view = header.find(name);
  if (!view) {
    return common::fail(loader_error("cannot get tensor '" + name + "' from shard '" + entry->second +
                                     "': no such tensor in its header"));
  }
  // The shape is copied, but the bytes remain a view into the shard's mapping, so the result must
  // not outlive the ShardSet.
  return MappedWeight{std::vector<uint64_t>(view->shape.begin(), view->shape.end()), view->dtype, view->data};
}

// Expands a quantized weight to row-major floats, with the scheme taken from the quantization
// block or from its override for this tensor. Unlike the plain route, this holds the whole matrix
// in memory as floats.
Result<std::vector<float>> dequantized_weight(const ShardSet& shards, const std::map<std::string, std::string>& weight_map,
                                              const std::string& name, const std::string& stem,
                                              const std::optional<QuantConfig>& quant) {
  if (!quant) {
    return common::fail(loader_error(
        "'" + name +
        "' is quantized (sibling .scales present) but config.json has no `quantization` block \u2014 cannot "
        "dequantize for kv-calibrate"));
  }
  // The lookup uses the full name, ".weight" included; an override keyed by the module's name
  // still applies because a key also matches as a dotted prefix.
  const QuantConfig& settings = quant_settings_for(*quant, name);
  const TensorBytes weight = TRY(read_tensor_bytes(shards, weight_map, name));
  const TensorBytes scales = TRY(read_tensor_bytes(shards, weight_map, stem + ".scales"));
  if (weight.shape.size() != 2 || scales.shape.size() != 2) {
    return common::fail(loader_error("'" + name + "': expected rank-2 weight + scales, got weight " +
                                     shape_list(weight.shape) + ", scales " + shape_list(scales.shape)));
  }
  const uint64_t rows = weight.shape[0];
  // The packed weight's second dimension counts storage units, not values, so the real width comes
  // from the scales, which have one column per group: 64 scale columns with a group size of 64
  // mean 4096 columns.
  const uint64_t cols = scales.shape[1] * settings.group_size;
  if (rows == 0 || cols == 0) {
    return common::fail(loader_error("'" + name + "': degenerate dequant shape rows=" + std::to_string(rows) +
                                     " cols=" + std::to_string(cols)));
  }
  // A block that names no mode is treated as affine.
  const std::string mode = settings.mode.value_or("affine");
  if (mode == "affine") {
    // Biases are read only in this branch, so the other modes do not need a .biases tensor. Scales
    // and biases are both brought to BF16 bytes first, whichever float type they are stored in.
    const TensorBytes biases = TRY(read_tensor_bytes(shards, weight_map, stem + ".biases"));
    const std::vector<uint8_t> scales16 = TRY(scales_to_bf16_le(scales.bytes, scales.dtype));
    const std::vector<uint8_t> biases16 = TRY(scales_to_bf16_le(biases.bytes, biases.dtype));
    return quant::affine::dequant_vec(rows, cols, settings.group_size, settings.bits, quant::affine::CodeStorage::U32Le,
                                      weight.bytes, scales16, biases16);
  }
  // Stays empty for a mode that none of the three lines below recognizes, and that is what
  // triggers the error.
  std::optional<quant::mxfp::MxFamily> family;
  if (mode == "mxfp8") family = quant::mxfp::MxFamily::mxfp8();
  if (mode == "mxfp4") family = quant::mxfp::MxFamily::mxfp4();
  if (mode == "nvfp4") family = quant::mxfp::MxFamily::nvfp4(true);
  if (!family) {
    return common::fail(loader_error(
        "kv-calibrate: unsupported quantization mode '" + mode + "' for '" + name +
        "' \u2014 supported: affine, mxfp8, mxfp4, nvfp4. Dequantize the snapshot to a float format first, or extend "
        "dequant_kv_weight()."));
  }
  return quant::mxfp::dequant_vec(rows, cols, *family, weight.bytes, scales.bytes);
}

// A plain weight, checked as bytes_to_f32 would convert it; its bytes stay in the mapping.
Result<MappedWeight> plain_weight(const ShardSet& shards, const std::map<std::string, std::string>& weight_map,
                                  const std::string& name) {
  MappedWeight tensor = TRY(map_tensor(shards, weight_map, name));
  const size_t n = tensor.data.size();
  if (std::optional<std::string> failure = float_conversion_failure(n, tensor.dtype)) {
    return common::fail(loader_error("dtype conversion for '" + name + "' (" + std::string(dtype_name(tensor.dtype)) +
                                     "): " + *failure));
  }
  // The element count from the bytes must equal the product of the shape: a BF16 tensor of 2048
  // bytes holds 1024 values and so fits a shape of [8, 128]. An empty shape has the product 1, a
  // single value.
  const size_t count = n / float_width(tensor.dtype);
  uint64_t product = 1;
  for (uint64_t d : tensor.shape) product *= d;
  if (count != product) {
    return common::fail(loader_error("'" + name + "': expected " + std::to_string(product) +
                                     " f32 elements after dtype conversion, got " + std::to_string(count)));
  }
  return tensor;
}

}  // namespace

// The match is exact and case-sensitive; an unlisted name gives nothing, and the caller decides
// how to report it.
std::optional<std::string> weight_norm_internal_recipe(std::string_view recipe) {
  for (const RecipeRow& row : kRecipes)
    if (row.name == recipe) return std::string(row.internal);
  return std::nullopt;
}

// The share of a head's channels to keep at high precision, a quarter or a half. It takes internal
// names only, so an alias such as "turbo3" has to go through weight_norm_internal_recipe first.
std::optional<double> outlier_fraction(std::string_view internal_recipe) {
  if (internal_recipe == "turboquant25") return 0.25;
  if (internal_recipe == "turboquant35") return 0.5;
  return std::nullopt;
}

// Rounds the share to the nearest multiple of 16 channels. A quarter of 128 is 32 and stays 32; a
// quarter of 96 is 24, or 1.5 sixteenths, and becomes 32. A small head can round to 0 or to its
// full size, which calibrate_model refuses.
uint64_t aligned_outlier_count(double fraction, uint64_t head_dim) {
  // std::round takes halves away from zero.
  return 16 * static_cast<uint64_t>(std::round(fraction * static_cast<double>(head_dim) / 16.0));
}

// Returns the weight's name with "{}" in place of the layer number. The four usual spellings are
// tried first, in this order; after that the index is scanned and the first fitting name in byte
// order decides for the whole model.
std::optional<std::string> detect_kv_weight_pattern(const std::map<std::string, std::string>& weight_map,
                                                    std::string_view proj) {
  const std::string p(proj);
  for (const std::string& templ :
       {"model.layers.{}.self_attn." + p + ".weight", "language_model.model.layers.{}.self_attn." + p + ".weight",
        "transformer.h.{}.attn." + p + ".weight", "model.layers.{}.attention." + p + ".weight"}) {
    // Only layer 0 is probed, so a model whose layer 0 lacks this weight is left to the scan below
    // even if it uses one of these spellings.
    if (weight_map.count(replace_all(templ, "{}", "0"))) return templ;
  }
  const std::string suffix = p + ".weight";
  for (const auto& [name, shard] : weight_map) {
    if (in_a_tower(name) || !std::string_view(name).ends_with(suffix)) continue;
    // ".layers." is preferred over ".h.", and a name with a number after neither is passed over.
    auto digits = digits_after(name, ".layers.");
    if (!digits) digits = digits_after(name, ".h.");
    if (!digits) continue;
    // Only the digits are cut out: "text.layers.10.mixer.k_proj.weight" becomes
    // "text.layers.{}.mixer.k_proj.weight".
    return name.substr(0, digits->first) + "{}" + name.substr(digits->second);
  }
  return std::nullopt;
}

// Fills in the layer number and cuts the name after its attention module:
// "model.layers.{}.self_attn.k_proj.weight" with layer 3 gives "model.layers.3.self_attn". The
// result is the layer's key in the record's map, so a change here changes the keys that readers of
// the file see.
std::string layer_key_from_pattern(std::string_view pattern, uint32_t layer) {
  const std::string name = replace_all(pattern, "{}", std::to_string(layer));
  if (size_t at = name.rfind(".self_attn."); at != std::string::npos) return name.substr(0, at) + ".self_attn";
  if (size_t at = name.rfind(".attn."); at != std::string::npos) return name.substr(0, at) + ".attn";
  if (size_t at = name.rfind(".attention."); at != std::string::npos) return name.substr(0, at) + ".attention";
  // Without a known attention module, the last two dotted parts are dropped, normally the
  // projection and "weight": "text.layers.4.mixer.k_proj.weight" gives "text.layers.4.mixer". A
  // name without dots is its own key.
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', start)) {
    parts.push_back(name.substr(start, dot - start));
    start = dot + 1;
  }
  parts.push_back(name.substr(start));
  if (parts.size() == 1) return parts[0];
  std::string key;
  for (size_t i = 0; i + 2 < parts.size(); ++i) key += (i ? "." : "") + parts[i];
  return key;
}

// Copies the bytes out of the mapping, so the result stays valid after the shards are closed.
Result<TensorBytes> read_tensor_bytes(const ShardSet& shards, const std::map<std::string, std::string>& weight_map,
                                      const std::string& name) {
  const MappedWeight mapped = TRY(map_tensor(shards, weight_map, name));
  return TensorBytes{std::vector<uint8_t>(mapped.data.begin(), mapped.data.end()), mapped.shape, mapped.dtype};
}

common::Result<std::vector<float>, std::string> bytes_to_f32(std::span<const uint8_t> bytes, StDtype dtype) {
  if (std::optional<std::string> failure = float_conversion_failure(bytes.size(), dtype)) return common::fail(*failure);
  std::vector<float> out(bytes.size() / float_width(dtype));
  const uint8_t* p = bytes.data();
  if (dtype == StDtype::F32) {
    // Skipped when empty, because the pointers may then be null and memcpy does not allow null
    // even for zero bytes.
    if (!out.empty()) std::memcpy(out.data(), p, bytes.size());
    return out;
  }
  for (size_t i = 0; i < out.size(); ++i) {
    uint16_t bits;
    std::memcpy(&bits, p + 2 * i, 2);
    out[i] = dtype == StDtype::BF16 ? std::bit_cast<float>(static_cast<uint32_t>(bits) << 16) : common::f16_to_f32(bits);
  }
  return out;
}

Result<std::vector<uint8_t>> scales_to_bf16_le(std::span<const uint8_t> bytes, StDtype dtype) {
  // Already in the target format, so the bytes pass through unchanged.
  if (dtype == StDtype::BF16) return std::vector<uint8_t>(bytes.begin(), bytes.end());
  auto floats = bytes_to_f32(bytes, dtype);
  if (!floats.ok()) {
    return common::fail(
        loader_error("scale/bias dtype conversion (" + std::string(dtype_name(dtype)) + "): " + floats.error()));
  }
  std::vector<uint8_t> out(floats->size() * 2);
  for (size_t i = 0; i < floats->size(); ++i) {
    const uint32_t b = std::bit_cast<uint32_t>((*floats)[i]);
    // Rounds to the nearest BF16 value, ties to the even one, by adding 0x7fff plus the lowest
    // kept bit before dropping the lower half. The tie 0x3F808000 becomes 0x3F80FFFF and gives
    // 0x3F80; the tie 0x3F818000 has an odd kept half, becomes 0x3F820000 and gives 0x3F82.
    const auto h = static_cast<uint16_t>((b + ((b >> 16) & 1u) + 0x7fffu) >> 16);
    // Low byte first, whatever the byte order of the host.
    out[2 * i] = static_cast<uint8_t>(h & 0xff);
    out[2 * i + 1] = static_cast<uint8_t>(h >> 8);
  }
  return out;
}

// The most specific override wins: the longest key that equals the name or is a dotted prefix of
// it, and the block itself when none applies. The result refers into `block`, which must outlive
// it.
const QuantConfig& quant_settings_for(const QuantConfig& block, std::string_view name) {
  if (!block.tensor_overrides) return block;
  const QuantConfig* best = nullptr;
  size_t best_length = 0;
  for (const auto& [key, settings] : *block.tensor_overrides) {
    // The dot after the prefix keeps sibling layers apart: the key "model.layers.1" applies to
    // "model.layers.1.self_attn.k_proj.weight" but not to
    // "model.layers.10.self_attn.k_proj.weight".
    const bool applies = name == key || (name.starts_with(key) && name.size() > key.size() && name[key.size()] == '.');
    if (applies && (best == nullptr || key.size() > best_length)) {
      best = &settings;
      best_length = key.size();
    }
  }
  return best != nullptr ? *best : block;
}

// Reads the weight as num_kv_heads * head_dim rows, one per output channel, with each head's rows
// next to each other, and returns for each head the k rows of largest norm. The channel numbers
// count from 0 within the head, not across the matrix.
Result<std::vector<std::vector<uint32_t>>> top_k_norm_indices(const ShardSet& shards,
                                                              const std::map<std::string, std::string>& weight_map,
                                                              const std::string& name, uint64_t num_kv_heads,
                                                              uint64_t head_dim, uint64_t k,
                                                              const std::optional<QuantConfig>& quant) {
  const uint64_t channels = num_kv_heads * head_dim;
  auto shape_check = [&](uint64_t elements) -> Result<size_t> {
    // The zero test comes first because the remainder would otherwise divide by zero. With 8 heads
    // of 128 channels, 4194304 elements give 1024 rows of width 4096.
    if (channels == 0 || elements % channels != 0) {
      return common::fail(loader_error("'" + name + "': total elements " + std::to_string(elements) +
                                       " not divisible by num_kv_heads(" + std::to_string(num_kv_heads) +
                                       ") * head_dim(" + std::to_string(head_dim) + ")"));
    }
    return static_cast<size_t>(elements / channels);
  };
  std::vector<float> norms;
  const std::string stem = std::string_view(name).ends_with(".weight") ? name.substr(0, name.size() - 7) : name;
  // The .scales sibling in the index decides whether a weight counts as quantized, not the config,
  // so plain weights in a partly quantized model take the direct route.
  if (std::string_view(name).ends_with(".weight") && weight_map.count(stem + ".scales")) {
    const std::vector<float> values = TRY(dequantized_weight(shards, weight_map, name, stem, quant));
    const size_t width = TRY(shape_check(values.size()));
    norms = row_norms([&](size_t i) { return values[i]; }, channels, width);
  } else {
    const MappedWeight weight = TRY(plain_weight(shards, weight_map, name));
    const size_t elements = weight.data.size() / float_width(weight.dtype);
    const size_t width = TRY(shape_check(elements));
    norms = plain_row_norms(weight.data, weight.dtype, channels, width);
  }

  std::vector<std::vector<uint32_t>> heads;
  heads.reserve(num_kv_heads);
  std::vector<uint32_t> order(head_dim);
  for (uint64_t h = 0; h < num_kv_heads; ++h) {
    // Rows of one head are contiguous, so head 2 with 128 channels starts at norm 256.
    const float* head_norms = norms.data() + h * head_dim;
    // Refilled for every head, since the sort below leaves the previous head's order behind.
    std::iota(order.begin(), order.end(), 0u);
    // A total order, as a sort needs: larger norms first, a NaN after every number, and the
    // lower channel first among equals (and among NaNs).
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      const float x = head_norms[a], y = head_norms[b];
      const bool x_nan = std::isnan(x), y_nan = std::isnan(y);
      // When just one of the two is NaN, `a` comes first exactly if `b` is the NaN.
      if (x_nan != y_nan) return y_nan;
      if (!x_nan && x != y) return x > y;
      return a < b;
    });
    // Norms of 1, 3, 3 and NaN sort to channels 1, 2, 0, 3, so k = 2 keeps channels 1 and 2. The
    // minimum keeps the end iterator in range when k exceeds head_dim.
    std::vector<uint32_t> kept(order.begin(), order.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(k, head_dim)));
    // Back to ascending channel order, which LayerCalib promises; the ranking by norm is not kept.
    std::sort(kept.begin(), kept.end());
    heads.push_back(std::move(kept));
  }
  return heads;
}

// Settles everything that depends on config.json and the recipe before it opens a shard, so a bad
// configuration fails early. `recipe` is only logged; `internal_recipe` selects the fraction and
// goes into the record. An error in any layer ends the pass without a partial record.
Result<KvCalibration> calibrate_model(const std::filesystem::path& model_dir, std::string_view recipe,
                                      std::string_view internal_recipe) {
  const ModelConfig config = TRY(load_config(model_dir));
  // Points into `config`. For the counts below, the nested text_config is asked before the top
  // level.
  const TextConfig* text = config.text_config ? &*config.text_config : nullptr;

  std::optional<uint32_t> num_layers = text ? text->num_hidden_layers : std::nullopt;
  if (!num_layers) num_layers = top_level_u32(config, "num_hidden_layers");
  if (!num_layers) return common::fail(Error::config("num_hidden_layers missing from config.json"));

  std::optional<uint32_t> num_kv_heads = text ? text->num_key_value_heads : std::nullopt;
  if (!num_kv_heads) num_kv_heads = top_level_u32(config, "num_key_value_heads");
  // A config without a KV head count is taken to have one KV head per attention head, so both
  // places are searched for the KV count before either attention count is used.
  if (!num_kv_heads && text) num_kv_heads = text->num_attention_heads;
  if (!num_kv_heads) num_kv_heads = top_level_u32(config, "num_attention_heads");
  if (!num_kv_heads) {
    return common::fail(Error::config("num_key_value_heads (or num_attention_heads) missing from config.json"));
  }
  const std::optional<size_t> head_dim = config.head_dim();
  if (!head_dim) return common::fail(Error::config("head_dim cannot be determined from config.json"));

  const Json* dtype = config.extra("torch_dtype");
  // Just a label for the record: each weight is read by the type in its shard header, whatever
  // this says.
  const std::string dtype_text = dtype != nullptr && dtype->is_string() ? dtype->get<std::string>() : "float16";
  const std::string model_name = model_name_of(model_dir);

  const std::optional<double> fraction = outlier_fraction(internal_recipe);
  if (!fraction) return common::fail(Error::config("unknown internal recipe '" + std::string(internal_recipe) + "'"));
  const uint64_t k = aligned_outlier_count(*fraction, *head_dim);
  // Some channels must be kept and some left over. For a head of 16, turboquant25 rounds to 0 and
  // turboquant35 to 16, and both are refused.
  if (k == 0 || k >= *head_dim) {
    const std::string d = std::to_string(*head_dim);
    return common::fail(Error::config("unsupported head_dim " + d + " for " + std::string(internal_recipe) +
                                      ": aligned outlier count " + std::to_string(k) + " is out of range (0, " + d +
                                      ")"));
  }
  common::log(common::LogLevel::Info, kTarget, "kv-calibrate: starting weight-norm pass",
              {{"model", model_name},
               LogField::number("num_layers", *num_layers),
               LogField::number("num_kv_heads", *num_kv_heads),
               LogField::number("head_dim", *head_dim),
               {"recipe", std::string(recipe)},
               {"internal_recipe", std::string(internal_recipe)},
               LogField::number("outlier_k", k)});

  const ShardIndex index = TRY(load_shard_index(model_dir));
  // Must outlive the loop below, where plain weights are read directly from these mappings.
  const ShardSet shards = TRY(ShardSet::open(model_dir, index));
  common::log(common::LogLevel::Info, kTarget, "kv-calibrate: shards opened",
              {LogField::number("shards", shards.shards.size())});

  const std::optional<std::string> k_pattern = detect_kv_weight_pattern(index.weight_map, "k_proj");
  if (!k_pattern) {
    return common::fail(Error::config(
        "cannot detect k_proj weight naming convention; tried model.layers.{i}.self_attn, transformer.h.{i}.attn, "
        "model.layers.{i}.attention, and fallback scan"));
  }
  // If no value weight is found, its name is derived from the key pattern; should that name not
  // exist either, the first layer that needs it reports the error.
  const std::string v_pattern =
      detect_kv_weight_pattern(index.weight_map, "v_proj").value_or(replace_all(*k_pattern, "k_proj", "v_proj"));
  common::log(common::LogLevel::Info, kTarget, "kv-calibrate: weight patterns detected",
              {{"k_pattern", *k_pattern}, {"v_pattern", v_pattern}});

  std::map<std::string, LayerCalib> layers;
  for (uint32_t i = 0; i < *num_layers; ++i) {
    const std::string k_name = replace_all(*k_pattern, "{}", std::to_string(i));
    const std::string v_name = replace_all(v_pattern, "{}", std::to_string(i));
    // A layer without a key weight is skipped, so the record may hold fewer layers than the config
    // counts. Once the key weight exists, a missing value weight is an error instead.
    if (!index.contains(k_name)) {
      COMMON_LOG(common::LogLevel::Debug, kTarget, "kv-calibrate: no k_proj weight for this layer \u2014 skipping",
                 {LogField::number("layer_idx", i), {"k_name", k_name}});
      continue;
    }
    COMMON_LOG(common::LogLevel::Debug, kTarget, "kv-calibrate: processing layer",
               {LogField::number("layer_idx", i), {"k_name", k_name}, {"v_name", v_name}});
    LayerCalib layer;
    auto keys = top_k_norm_indices(shards, index.weight_map, k_name, *num_kv_heads, *head_dim, k, config.quantization);
    if (!keys.ok()) {
      return common::fail(
          loader_error("kv-calibrate layer " + std::to_string(i) + " k_proj: " + keys.error().display()));
    }
    auto values =
        top_k_norm_indices(shards, index.weight_map, v_name, *num_kv_heads, *head_dim, k, config.quantization);
    if (!values.ok()) {
      return common::fail(
          loader_error("kv-calibrate layer " + std::to_string(i) + " v_proj: " + values.error().display()));
    }
    layer.key_high_precision_indices = std::move(keys).value();
    layer.value_high_precision_indices = std::move(values).value();
    // Both channel lists go under one key built from the key pattern, even if the value weights
    // are named differently.
    layers[layer_key_from_pattern(*k_pattern, i)] = std::move(layer);
  }
  common::log(common::LogLevel::Info, kTarget, "kv-calibrate: weight-norm pass complete",
              {LogField::number("layer_count", layers.size())});

  // No prompts are run in this pass, so the prompt, batch and token counts keep their zero
  // defaults and the layers carry no codebook.
  KvCalibration out;
  // The version the record's readers accept; discover_kv_calibration ignores a file with another
  // one.
  out.version = 1;
  out.recipe = std::string(internal_recipe);
  // Compared with the model's head size at load time, so it must be the same head_dim that split
  // the rows above.
  out.head_size = static_cast<uint32_t>(*head_dim);
  out.model_name = model_name;
  out.transform_version = "structured_hadamard_v1";
  out.codebook_version = "lloyd_beta_v1";
  out.layers = std::move(layers);
  out.calibration.method = "weight_norm";
  out.calibration.objective = "l2_norm";
  out.calibration.dtype = dtype_text;
  out.calibration.device = "cpu";
  return out;
}

}  // namespace tessel::loader
