#pragma once
// How the model tools (`baseline --record`, `eval ppl`) file a run record: one pretty-printed
// JSON file in the ingest buffer folder, ingested at once into the home runs.db and deleted
// when the store takes it; kept for `metrics record --replay-pending` when the database cannot
// be opened or refuses the record. Also the record fields both tools derive the same way.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tessel/cli/commands/command_error.h"
#include "tessel/loader/config.h"

namespace tessel::commands {

// Where a record goes: the buffer folder and the database it is ingested into.
struct RecordFiling {
  std::filesystem::path buffer_dir;
  std::filesystem::path db_path;

  // metrics/buffer/pending and metrics/runs.db of the tessel home.
  static RecordFiling home();
};

// "bf16" without a quantization block (or without a readable config); its mode for mxfp8,
// mxfp4 and nvfp4; else "{bits}bit".
std::string weight_quant_label(const std::optional<loader::ModelConfig>& config);

// A JSON number, or null for NaN and the infinities (for what a command prints).
nlohmann::ordered_json number_or_null(double value);

// One measured figure of a run, by the name it is recorded under.
struct Figure {
  std::string_view name;
  double value = 0;
};

// A NaN or infinite figure means the measurement failed: the run is then a failure, and is never
// filed with the figure as null (a record that reads as a run lacking the metric). Fails with
// "{tool}: {name} is {nan|inf|-inf}: the run failed and is not recorded" for the first one.
CommandResult<void> check_finite_figures(std::string_view tool, std::initializer_list<Figure> figures);

// The prompts folder beside the running tessel binary: the build copies the tree's prompts/
// folder there (bench prompts, calibration prompt sets, the baseline prompt), so the tools find
// their default files from any working folder. Nothing when the binary has none beside it.
std::optional<std::filesystem::path> installed_prompts_dir();

// The revision as given when it holds anything but blanks, else null.
nlohmann::ordered_json git_sha_value(const std::optional<std::string>& git_sha);

// The UTC time with milliseconds: 20260115T093012.345 (compact, fixed width, so names sort by
// time) or 2026-01-15T09:30:12.345Z.
std::string utc_millis_text(bool compact);

// The value with that many decimals ("%.Nf"); "NaN", "inf" and "-inf" for the others.
std::string fixed_decimals(double value, int decimals);

// "{time}-tessel-{pid}-{nanoseconds}.json", the names `baseline` writes.
std::string baseline_buffer_file_name();
// "{time}-{uuid}.json", the names `eval ppl` writes.
std::string ppl_buffer_file_name();

// Creates the folder, then writes the record pretty-printed (two-space indent, no final line
// feed) under a name without ".json" and renames it into place: a replay running meanwhile
// never takes a half-written record. The path of the file.
CommandResult<std::filesystem::path> write_buffer_record(const nlohmann::ordered_json& record,
                                                         const std::filesystem::path& buffer_dir,
                                                         const std::string& file_name);

// Writes the buffer file, then ingests it into the database and deletes it. A database that
// cannot be opened or a refused record only logs a warning ("{tool}: ..."): the file stays for
// a replay and the run still succeeds. A record the run-record reader refuses is an error.
CommandResult<void> file_run_record(const nlohmann::ordered_json& record, const std::string& file_name,
                                    const RecordFiling& where, std::string_view tool, const char* log_target);

}  // namespace tessel::commands
