#pragma once
// `metrics doctor`: the health of runs.db in a fixed sequence of checks (integrity, foreign
// keys, schema version, value whitelists, metric names, direction and unit labels, stale
// prompts, coverage gaps, unvalidated KV settings), each with its status line and one line per
// finding; `--fix` corrects wrong labels in place.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessel::commands::metrics_cmd {

// How much a backend is expected to report a metric; only Yes draws a warning when missing.
enum class Coverage : uint8_t { Yes = 0, Partial = 1, NotApplicable = 2, Unsupported = 3 };

struct CoverageRow {
  std::string_view backend;
  std::string_view metric;
  Coverage level = Coverage::Yes;
};

// The coverage matrix in its order: tessel's metrics, then the first fifteen of each of
// mlx_lm, paroquant, omlx, llama_cpp and ollama.
std::span<const CoverageRow> coverage_matrix();

// The digest a prompt file's contents register under: the SHA-256 of the compact JSON of its
// "messages", else of its "body" (the member the prompt store takes), members in document
// order. None when the bytes are not a JSON object with either member.
std::optional<std::string> prompt_file_sha256(std::string_view bytes);

}  // namespace tessel::commands::metrics_cmd
