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
#include "tessel/cli/commands/tool_records.h"
#include "tessel/cli/commands/tool_tokenizer.h"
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
  std::optional<RecordFiling> filing;  // absent: the home's buffer folder and runs.db
};

// Runs the command; the summary line goes to `out`.
CommandResult<void> run_ppl(const PplOptions& options, const std::string& run_id, std::ostream& out);

// The metric a corpus label records its perplexity under: "ppl_" and the label without "-".
std::string ppl_metric_name(std::string_view corpus);

// Refuses a corpus whose perplexity metric the registry does not hold as a perplexity: its
// record would be refused by every ingest.
CommandResult<void> check_recordable_corpus(std::string_view corpus);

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

}  // namespace tessel::commands
