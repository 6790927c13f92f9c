#pragma once
// `tessel eval ppl`: the perplexity of a model over a plain-text corpus (sliding windows, no
// server), one JSON summary line on standard output and, when the corpus is named and metrics
// are fully on, a run record: written to the ingest buffer first, then into runs.db, the file
// staying behind for a later replay when the database cannot take it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "tessel/cli/commands/command_error.h"
#include "tessel/loader/config.h"
#include "tessel/models/ppl/ppl.h"

namespace tessel::commands {

struct PplOptions {
  std::filesystem::path model;
  std::filesystem::path text_file;
  uint64_t ctx_window = 4096;
  uint64_t stride = 2048;
  std::string corpus;  // empty: no run record
  std::string device = "gpu";
  uint64_t max_tokens = 0;  // 0: the whole corpus
  std::optional<std::string> git_sha;
};

// Runs the command; the summary line goes to `out`.
CommandResult<void> run_ppl(const PplOptions& options, const std::string& run_id, std::ostream& out);

// "bf16" without a quantization block; its mode for mxfp8, mxfp4 and nvfp4; else "{bits}bit".
std::string weight_quant_label(const std::optional<loader::ModelConfig>& config);

// The token ids of the text with what the tokenizer's post-processor adds around one sequence
// (a beginning-of-sequence token, say), read from the tokenizer.json document.
std::vector<uint32_t> with_post_processor(const nlohmann::json& tokenizer_doc, std::vector<uint32_t> ids);

struct PplRunInputs {
  std::string run_id;
  std::filesystem::path model;
  std::string corpus;
  uint64_t ctx_window = 0;
  double load_ms = 0;
  double score_ms = 0;
  uint64_t stride = 0;
  uint64_t n_tokens = 0;
  models::PplReport report;
  std::string weight_quant;
  std::optional<std::string> git_sha;
};

// The run record of one evaluation, identity stamped.
CommandResult<nlohmann::ordered_json> build_ppl_run_record(const PplRunInputs& inputs);

// Writes the record, pretty-printed, into the ingest buffer folder as "{time}-{uuid}.json";
// the file's path.
CommandResult<std::filesystem::path> write_ppl_buffer_record(const nlohmann::ordered_json& record,
                                                             const std::filesystem::path& buffer_dir);

}  // namespace tessel::commands
