/*
 * Turns a model command's flags into the KV quantization, device and context limit it runs with,
 * and prints the table of cache types. A preset that is already resolved passes straight through;
 * an automatic one is chosen by estimating weight and cache bytes and comparing them with a share
 * of the machine's memory. Facts that cannot be found fall back to fixed guesses, so choosing a
 * preset does not itself fail. The cache-type table is checked against the tag enum at compile
 * time.
 */
#include "tessel/cli/commands/preset_select.h"

#include <cstdio>
#include <set>
#include <vector>

#include "common/log.h"
#include "common/utf8.h"
#include "tessel/core/proc_status.h"
#include "tessel/loader/shards.h"
#include "tessel/models/kv_cache/kv_cache.h"

namespace tessel::commands {
namespace {

using common::LogField;
using common::LogLevel;
using kv_quant::KvQuant;
using Tag = models::kv_cache::CacheType::Tag;

constexpr const char* kTarget = "tessel::commands::parse";

// Least compressed first: the order the memory bands try them in.
constexpr const char* kAutoBands[] = {"fp16", "q8", "quality"};

// A whole number that fits 32 bits, or nothing: 4096 is kept, while -1, 4294967296 and 4096.0 are
// not. The unsigned case is read as uint64_t first, since a value above the int64_t range would
// not survive the signed read below.
std::optional<uint32_t> raw_u32(const loader::Json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto v = value->get<uint64_t>();
    return v <= UINT32_MAX ? std::optional<uint32_t>(static_cast<uint32_t>(v)) : std::nullopt;
  }
  const auto v = value->get<int64_t>();
  return v >= 0 && v <= UINT32_MAX ? std::optional<uint32_t>(static_cast<uint32_t>(v)) : std::nullopt;
}

// One row of the tag table; the bits and group come from the tag itself.
struct TagRow {
  Tag tag;
  const char* codec;
  const char* sides;
};

// In printed order (planar3 beside planar4).
constexpr TagRow kTagRows[] = {
    {Tag::Auto, "auto (engine picks)", "K, V"},
    {Tag::Bf16, "bf16 (unquantized)", "K, V"},
    {Tag::Q8G128, "tessel MSL affine", "K, V"},
    {Tag::Q8G64, "MLX affine", "K, V"},
    {Tag::Q8G32, "MLX affine", "K, V"},
    {Tag::Q6G64, "MLX affine", "K, V"},
    {Tag::Q5G64, "MLX affine", "K, V"},
    {Tag::Q4G128, "MLX affine", "K, V"},
    {Tag::Q4G64, "MLX affine", "K, V"},
    {Tag::Q4G32, "MLX affine", "K, V"},
    {Tag::Q3G64, "MLX affine", "K, V"},
    {Tag::Q2G64, "MLX affine (V-only)", "V"},
    {Tag::Tq4, "TurboQuant rotation", "V"},
    {Tag::Planar4, "PlanarQuant rotation (4-bit)", "V"},
    {Tag::Planar3, "PlanarQuant rotation (3-bit)", "V"},
    {Tag::PlanarK4, "PlanarQuant K-rotation", "K"},
    {Tag::RotK, "Hadamard K-rotation", "K"},
    {Tag::IsoV3, "IsoQuant rotation (3-bit)", "V"},
    {Tag::IsoV4, "IsoQuant rotation (4-bit)", "V"},
    {Tag::RotorV3, "Clifford rotor3 (3-bit)", "V"},
    {Tag::RotorV4, "Clifford rotor4 (4-bit)", "V"},
    {Tag::K8VTurbo3Tcq, "TurboQuant + Viterbi trellis (3-bit)", "V"},
    {Tag::K8VTurbo2Tcq, "TurboQuant + Viterbi trellis (2-bit)", "V"},
    {Tag::IsoK3, "IsoQuant K-rotation (3-bit)", "K"},
    {Tag::IsoK4, "IsoQuant K-rotation (4-bit)", "K"},
    {Tag::RotorK3, "Clifford rotor K-side (3-bit, +QJL)", "K"},
    {Tag::RotorK4, "Clifford rotor K-side (4-bit, +QJL)", "K"},
    {Tag::Tsym3, "TurboQuant sym K+V (3-bit)", "K, V"},
};

// Equal counts plus one sighting of each number from 0 up to kTagCount rule out a missing tag as
// well as a doubled one. This relies on the tags being numbered from zero without gaps. A new tag
// therefore needs its row in kTagRows before the build passes.
constexpr bool covers_every_tag() {
  if (std::size(kTagRows) != models::kv_cache::CacheType::kTagCount) return false;
  for (size_t tag = 0; tag < models::kv_cache::CacheType::kTagCount; ++tag) {
    size_t seen = 0;
    for (const auto& row : kTagRows) seen += static_cast<size_t>(row.tag) == tag ? 1 : 0;
    if (seen != 1) return false;
  }
  return true;
}
static_assert(covers_every_tag(), "kTagRows lists every cache-type tag once");

// The text left-aligned in `width` characters (a longer text is kept whole).
void column(std::string& out, std::string_view text, size_t width) {
  out += text;
  // Counted in characters, not bytes: the dash used for a missing value is three bytes but one
  // character, so a width of 5 adds four blanks to it, then the separator.
  const size_t chars = common::utf8_char_count(text);
  if (chars < width) out.append(width - chars, ' ');
  out += ' ';
}

// Header, rule and rows all go through here, so the widths are set in one place. The last column
// is not padded, which keeps trailing blanks out of the lines.
void table_line(std::string& out, std::string_view tag, std::string_view codec, std::string_view bits,
                std::string_view group, std::string_view sides) {
  column(out, tag, 10);
  column(out, codec, 28);
  column(out, bits, 5);
  column(out, group, 6);
  out += sides;
  out += '\n';
}

}  // namespace

std::optional<uint64_t> machine_memory_bytes() { return proc_status::physical_memory_bytes(); }

// The size on disk of the files named in the shard index, or nothing when the index or one of the
// files cannot be read; a partial sum would make the model look smaller than it is.
std::optional<uint64_t> model_weight_bytes(const std::filesystem::path& model_dir) {
  auto index = loader::load_shard_index(model_dir);
  if (!index.ok()) return std::nullopt;
  // The index maps tensors to files, and many tensors share one file. The set counts each file
  // once: 300 tensors spread over 4 shards add 4 sizes.
  std::set<std::string> shards;
  for (const auto& [tensor, shard] : index->weight_map) shards.insert(shard);
  uint64_t total = 0;
  for (const auto& shard : shards) {
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(model_dir / shard, ec);
    if (ec) return std::nullopt;
    total += size;
  }
  // An index without tensors gives nothing rather than 0, which resolve_preset_arg would take as
  // weights that need no memory.
  return shards.empty() ? std::nullopt : std::optional<uint64_t>(total);
}

// A rough count from the layer shape, 12 x hidden² x layers: a hidden size of 4096 with 32 layers
// gives about 6.44 billion.
std::optional<float> estimate_params_billions(const loader::ModelConfig& config) {
  std::optional<uint32_t> hidden, layers;
  // Both numbers come from the same place. If text_config lacks either one, both are read from the
  // top level of the config, so sizes of two different parts are never mixed.
  if (config.text_config && config.text_config->hidden_size && config.text_config->num_hidden_layers) {
    hidden = config.text_config->hidden_size;
    layers = config.text_config->num_hidden_layers;
  } else {
    hidden = raw_u32(config.extra("hidden_size"));
    layers = raw_u32(config.extra("num_hidden_layers"));
  }
  if (!hidden || !layers || *hidden == 0 || *layers == 0) return std::nullopt;
  const double h = *hidden;
  return static_cast<float>(12.0 * h * h * static_cast<double>(*layers) / 1e9);
}

// Picks the least compressed band that fits. With 16 GB the budget is 11.2 GB; for weights of 4
// GB, a 7 B model and 4096 tokens the cache estimate is 28.67 GB, so the bands need about 32.67,
// 18.34 and 7.58 GB and "quality" is chosen. With 32 GB the budget is 22.4 GB and "q8" fits.
KvQuant resolve_preset_arg(const cli::KvPresetArg& preset, const loader::ModelConfig& config,
                           std::optional<uint32_t> max_ctx, const AutoPresetInputs& inputs) {
  if (preset.kind == cli::KvPresetArg::Kind::Resolved) return preset.resolved;

  // A memory function given by the caller replaces the machine's lookup altogether, even when it
  // returns nothing.
  const auto memory = inputs.memory_bytes ? inputs.memory_bytes() : machine_memory_bytes();
  float vram_gb = 8.0f;
  // Zero bytes is treated like an unknown size. Gigabytes are decimal here, so 17179869184 bytes
  // count as about 17.18.
  if (memory && *memory != 0) {
    vram_gb = static_cast<float>(*memory) / 1e9f;
  } else {
    common::log(LogLevel::Warn, kTarget,
                "unified_memory_gb() returned None \xE2\x80\x94 falling back to 8.0 GB");
  }
  float model_size_b = 7.0f;
  if (auto estimated = estimate_params_billions(config)) {
    model_size_b = *estimated;
  } else {
    common::log(LogLevel::Warn, kTarget,
                "estimate_params_billions() returned None \xE2\x80\x94 falling back to 7.0 B");
  }
  // The caller's limit wins over the length in the model's config; 4096 is used when neither is
  // given.
  uint32_t context_tokens = 4096;
  if (max_ctx) {
    context_tokens = *max_ctx;
  } else if (config.text_config && config.text_config->max_position_embeddings) {
    context_tokens = *config.text_config->max_position_embeddings;
  }

  // Quantized weights take what their files take, not two bytes per parameter.
  const double weights = inputs.weight_bytes ? static_cast<double>(*inputs.weight_bytes) : 2e9 * model_size_b;
  const double kv = static_cast<double>(context_tokens) * model_size_b * 1e6;
  const double budget = 1e9 * static_cast<double>(vram_gb) * 0.7;
  // Indexed in step with kAutoBands: the whole cache estimate for the first band, half for the
  // second, an eighth for the third. Reordering or extending one array means changing the other.
  const double needs[] = {weights + kv, weights + kv / 2, weights + kv / 8};

  const std::string arch = config.architectures.empty() ? "(empty)" : config.architectures.front();
  // Null both for a name the preset table does not know and for a preset the architecture does not
  // take, so the two loops below skip either case alike.
  auto accepted = [&](const char* name) -> const cli::PresetEntry* {
    auto row = cli::lookup_preset(name);
    if (!row.ok() || !models::kv_cache::architecture_accepts(arch, row.value()->kv_quant)) return nullptr;
    return row.value();
  };
  const std::vector<LogField> sizes = {LogField::number("model_size_b", model_size_b),
                                       LogField::number("context_tokens", context_tokens),
                                       LogField::number("vram_gb", vram_gb)};

  for (size_t band = 0; band < std::size(kAutoBands); ++band) {
    const cli::PresetEntry* row = accepted(kAutoBands[band]);
    // A refused band does not end the search. The comparison is strict: a need exactly equal to
    // the budget does not fit.
    if (row == nullptr || !(needs[band] < budget)) continue;
    auto fields = sizes;
    fields.push_back({"preset", std::string(row->name)});
    common::log(LogLevel::Info, kTarget, "auto-selector chose preset", std::move(fields));
    return row->kv_quant;
  }
  // Nothing fits: the most compressed preset the architecture takes.
  for (size_t band = std::size(kAutoBands); band-- > 0;) {
    // The decrement in the loop condition visits 2, 1 and 0 and stops there, without the unsigned
    // index wrapping inside the body.
    const cli::PresetEntry* row = accepted(kAutoBands[band]);
    if (row == nullptr) continue;
    auto fields = sizes;
    fields.push_back({"chosen", std::string(row->name)});
    common::log(LogLevel::Warn, kTarget,
                "auto-selector: model may not fit in VRAM; using best available preset", std::move(fields));
    return row->kv_quant;
  }
  common::log(LogLevel::Warn, kTarget, "auto-selector: preset not yet in table, fell back to q8",
              {{"wanted", "quality"}, {"chosen", "q8"}});
  return KvQuant(KvQuant::Kind::K8V8);
}

// Without a preset this is plain resolve_model_flags. With one, the context limit and device are
// checked before the config is read, so a bad flag is reported ahead of a bad model folder.
CommandResult<ResolvedModelFlags> resolve_command_model_flags(const ModelFlagOptions& options,
                                                              const std::optional<cli::KvPresetArg>& preset,
                                                              AutoPresetInputs inputs) {
  if (!preset) return resolve_model_flags(options);
  if (auto ok = check_max_ctx(options.max_ctx); !ok.ok()) return common::fail(CommandError(ok.error()));
  auto device = parse_device(options.device);
  if (!device.ok()) return common::fail(CommandError(device.error()));
  log_resolved_device(kTarget, options.label, options.device, device.value());
  auto config = loader::load_config(options.model);
  if (!config.ok()) return common::fail(CommandError("load_config: " + config.error().display()));
  // `inputs` is a copy, so filling in the measured size does not reach the caller. When the
  // measuring fails, the field stays empty and the estimate of two bytes per parameter is used.
  if (!inputs.weight_bytes) inputs.weight_bytes = model_weight_bytes(options.model);
  const KvQuant chosen = resolve_preset_arg(*preset, config.value(), options.max_ctx, inputs);
  // Logged before the choice is checked against the model, so a refused choice can still be seen
  // in the log.
  common::log(LogLevel::Info, kTarget, "--kv-preset resolved", {{"kv_quant", chosen.debug()}});
  const KvQuant resolved = TRY(resolve_kv_quant(config.value(), chosen, std::nullopt));
  return ResolvedModelFlags{resolved, device.value(), options.max_ctx};
}

std::string cache_type_table() {
  constexpr const char* kDash = "\xE2\x80\x94";
  std::string out;
  table_line(out, "tag", "codec", "bits", "group", "sides");
  table_line(out, "---", "-----", "----", "-----", "-----");
  for (const auto& row : kTagRows) {
    const models::kv_cache::CacheType tag(row.tag);
    const std::string bits = tag.bits() ? std::to_string(*tag.bits()) : kDash;
    const std::string group = tag.group_size() ? std::to_string(*tag.group_size()) : kDash;
    table_line(out, tag.tag(), row.codec, bits, group, row.sides);
  }
  return out;
}

void print_cache_type_table() {
  const std::string table = cache_type_table();
  std::fwrite(table.data(), 1, table.size(), stdout);
}

}  // namespace tessel::commands
