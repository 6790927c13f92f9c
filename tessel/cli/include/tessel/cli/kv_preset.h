#pragma once
// KV cache presets: short names that choose a K+V cache type by intent (`--kv-preset`), the
// option's value parser, and the parsed value the command records hold.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "tessel/kv-quant/quant.h"

namespace tessel::cli {

// One row of the preset table.
struct PresetEntry {
  std::string_view name;
  kv_quant::KvQuant kv_quant;
};

// The seven named presets, in table order. "auto" is accepted by the option but is no row.
std::span<const PresetEntry> preset_table();

enum class PresetLookupError : uint8_t {
  IsAuto,   // "auto" names the selector, not a table row
  Unknown,  // no row has that name
};

// Exact, case-sensitive lookup of a preset name.
common::Result<const PresetEntry*, PresetLookupError> lookup_preset(std::string_view name);

// The parsed value of `--kv-preset`: the automatic selector, or a named preset's cache type.
struct KvPresetArg {
  enum class Kind : uint8_t { Auto, Resolved };
  Kind kind = Kind::Auto;
  kv_quant::KvQuant resolved;  // Resolved only

  static KvPresetArg automatic() { return {}; }
  static KvPresetArg of(kv_quant::KvQuant q) { return {Kind::Resolved, q}; }
  friend bool operator==(const KvPresetArg&, const KvPresetArg&) = default;
};

// The value parser of `--kv-preset`; on failure, the reason the parser reports
// ("unknown kv-preset '<name>'; available: auto, fp16, q8, ...").
common::Result<KvPresetArg, std::string> parse_kv_preset(std::string_view text);

// Record reading and log rendering of the parsed value ("Auto", "Resolved(K8V8)").
void convert_custom(std::string_view text, KvPresetArg& out);
std::string debug_text(const KvPresetArg& value);

}  // namespace tessel::cli
