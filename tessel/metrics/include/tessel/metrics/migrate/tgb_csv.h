#pragma once
// The Tollgate harness's summary CSV, one run per row, imported row by row. A bad row never
// stops the import: it is counted as skipped and listed with its line number, or logged.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tessel/metrics/ingest.h"
#include "tessel/metrics/migrate/legacy.h"

namespace tessel::metrics {

struct QuantSignature {
  std::string weight;  // before the "/"
  std::string kv;      // after it; "none" without one
};

// Splits "4bit/k8v4 (remark)": the remark from the first "(" is dropped, then the text is cut
// at its first "/", both parts trimmed.
QuantSignature split_quant_signature(std::string_view signature);

// The weight label of a signature's weight part, lower-cased: unquantized and KV-only names
// give "bf16", a weight label of the store stands for itself, a bare "affine" (its width
// unknown) stays "affine" for the whitelist to refuse, anything else is read as a model name.
std::string normalize_weight_quant(std::string_view weight_part);

// The prompt of a row with this prompt-token count: the default prompt for 4096 or no count,
// a placeholder prompt "legacy_unknown_{n}" of its own for any other count.
PromptByBody resolve_prompt_ref(std::optional<int64_t> prompt_tokens, const PromptByBody& default_prompt);

// Imports the file, filling the tgb_csv fields of the report. Io when the file cannot be
// opened; Schema "CSV header error: …" or "CSV missing {column}" when its header is unusable
// (then no row is read and the report is unchanged).
Result<void> migrate_tgb_csv(Connection& conn, const std::filesystem::path& path, const PromptByBody& default_prompt,
                             const MigrateOptions& options, MigrateReport& report);

}  // namespace tessel::metrics
