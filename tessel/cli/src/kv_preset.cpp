/*
 * Maps --kv-preset names to KvQuant values through one constant table. parse_kv_preset handles
 * "auto" itself and sends other names to lookup_preset, whose failure it turns into a message that
 * lists the accepted names.
 */
#include "tessel/cli/kv_preset.h"

namespace tessel::cli {
namespace {

using kv_quant::KvQuant;

// A new row needs its name in kAvailable too, or the refusal will not list it.
constexpr PresetEntry kPresets[] = {
    {"fp16", KvQuant(KvQuant::Kind::None)},       {"planar", KvQuant(KvQuant::Kind::Planar)},
    {"q8", KvQuant(KvQuant::Kind::K8V8)},         {"quality", KvQuant(KvQuant::Kind::TurboSym4)},
    {"speed", KvQuant(KvQuant::Kind::TurboSym3)}, {"k_only_planar", KvQuant(KvQuant::Kind::PlanarK)},
    {"planar3", KvQuant(KvQuant::Kind::Planar3)},
};

// The names the refusal lists, in their own fixed order (not the table's).
constexpr std::string_view kAvailable = "fp16, q8, speed, quality, planar, planar3, k_only_planar";

}  // namespace

std::span<const PresetEntry> preset_table() { return kPresets; }

// Names must match exactly, so "Q8" is Unknown. The returned pointer refers to the static table
// and stays valid for the whole process.
common::Result<const PresetEntry*, PresetLookupError> lookup_preset(std::string_view name) {
  if (name == "auto") return common::fail(PresetLookupError::IsAuto);
  for (const auto& entry : kPresets)
    if (entry.name == name) return &entry;
  return common::fail(PresetLookupError::Unknown);
}

common::Result<KvPresetArg, std::string> parse_kv_preset(std::string_view text) {
  if (text == "auto") return KvPresetArg::automatic();
  auto entry = lookup_preset(text);
  if (!entry.ok())
    return common::fail("unknown kv-preset '" + std::string(text) + "'; available: auto, " +
                        std::string(kAvailable));
  return KvPresetArg::of((*entry)->kv_quant);
}

// Text that does not parse yields a default KvPresetArg; the message is dropped here.
void convert_custom(std::string_view text, KvPresetArg& out) {
  out = parse_kv_preset(text).value_or(KvPresetArg{});
}

std::string debug_text(const KvPresetArg& value) {
  if (value.kind == KvPresetArg::Kind::Auto) return "Auto";
  return "Resolved(" + value.resolved.debug() + ")";
}

}  // namespace tessel::cli
