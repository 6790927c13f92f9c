/*
 * Settles which KV quantization a request or a loaded model uses, and formats labels and
 * timestamps for metrics. Request text is parsed with an empty optional standing for auto, which
 * is then resolved from the model config at load or from the prompt length per request.
 */
#include "tessel/server/engine/helpers.h"

#include <algorithm>
#include <limits>

#include "common/log.h"
#include "common/unicode_case.h"
#include "tessel/metrics/schema.h"
#include "tessel/models/kv_cache/kv_cache.h"

namespace tessel::server::engine {
namespace {

using Kind = KvQuant::Kind;

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

// Bands are scanned in order and the first fit wins, so limits must ascend: 32768 tokens still get
// K8V4, 32769 get Planar.
constexpr AutoKvBand kAutoKvBands[] = {
    {32768, KvQuant(Kind::K8V4)},
    {std::numeric_limits<uint64_t>::max(), KvQuant(Kind::Planar)},
};

}  // namespace

// Success with an empty optional means auto, which differs from a failed parse; the failure
// carries just the parser's message.
common::Result<std::optional<KvQuant>, std::string> parse_request_kv_quant(std::string_view text) {
  const std::string_view trimmed = common::trim_unicode_whitespace(text);
  if (equals_ascii_nocase(trimmed, "auto")) return std::optional<KvQuant>();
  if (equals_ascii_nocase(trimmed, "mixed")) return std::optional<KvQuant>(KvQuant::mixed(8, 4, 64, 64));
  auto parsed = kv_quant::kv_quant_from_str(trimmed);
  if (!parsed.ok()) return common::fail(parsed.error().message());
  return std::optional<KvQuant>(parsed.value());
}

LoadKvQuant resolve_kv_quant_for_load(const loader::ModelConfig& config, const std::optional<KvQuant>& requested,
                                      std::string_view model_id) {
  // The flag records whether the caller chose the value, so a table default stays distinguishable
  // from a request.
  if (requested) return {*requested, true};
  const std::string arch = config.architectures.empty() ? "(empty)" : config.architectures.front();
  const models::kv_cache::KvDefaultHints hints = models::kv_cache::kv_default_hints(config);
  const KvQuant resolved = models::kv_cache::KvCacheBuilder::resolve_default(arch, hints);
  common::log(common::LogLevel::Info, "tessel_server::engine::helpers", "kv-quant=auto resolved via per-arch default table",
              {{"model_id", std::string(model_id)},
               {"arch", arch},
               {"hidden_size", optional_text(hints.hidden_size)},
               {"has_moe", hints.has_moe ? "true" : "false"},
               {"is_paroquant", hints.is_paroquant ? "true" : "false"},
               {"weight_bits", optional_text(hints.weight_bits)},
               {"resolved", resolved.fmt()}});
  return {resolved, false};
}

std::span<const AutoKvBand> auto_kv_bands() { return kAutoKvBands; }

KvQuant auto_kv_quant_for_prompt(uint64_t prompt_len) {
  for (const auto& band : kAutoKvBands) {
    if (prompt_len <= band.max_prompt_len) return band.kv_quant;
  }
  // The last band's limit is the uint64_t maximum, so the loop already returns for any length.
  return kAutoKvBands[std::size(kAutoKvBands) - 1].kv_quant;
}

// Every Mixed setting shares one label whatever its numbers.
std::string kv_quant_label(const std::optional<KvQuant>& kv_quant) {
  if (!kv_quant) return "auto";
  switch (kv_quant->kind()) {
    case Kind::Mixed: return "mixed";
    case Kind::RotK: return "rot_k";
    default: return kv_quant->fmt();
  }
}

std::string spsc_ts() {
  auto now = metrics::now_iso8601();
  // A failed clock read yields the epoch, so callers still get a well-formed timestamp.
  return now.ok() ? std::move(now).value() : std::string("1970-01-01T00:00:00Z");
}

}  // namespace tessel::server::engine
