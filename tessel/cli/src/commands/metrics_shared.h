#pragma once
// What the `metrics` actions share: writing their lines, turning the store's errors into the
// command's, opening the database, and the entry point of each action file.

#include <filesystem>
#include <string>
#include <string_view>

#include "tessel/cli/commands/command_error.h"
#include "tessel/cli/metrics_actions.h"
#include "tessel/metrics/error.h"
#include "tessel/metrics/ingest.h"
#include "tessel/metrics/schema.h"

namespace tessel::commands::metrics_cmd {

namespace fs = std::filesystem;

// Written and flushed at once, so that lines on the two streams keep their order and a line
// printed before a failure is not lost.
void print_out(std::string_view text);
void print_err(std::string_view text);

// The store's error as the whole text, or below a context naming the step.
CommandError store_error(const metrics::Error& error);
CommandError store_error(std::string context, const metrics::Error& error);

// schema::open with the context "open DB at {path}".
CommandResult<metrics::Connection> open_db(const fs::path& db);

// Ends the run with `status` and nothing more on standard error (the action has printed what
// it had to say).
CommandError exit_status(int status);

// The current UTC time as YYYYmmdd-HHMMSS.
std::string file_stamp();

// Whether the path names something (a symbolic link is followed); a failed lookup counts as
// nothing.
bool path_exists(const fs::path& path);

// The text of a run record: a file's whole contents ("read record file {path}") or all of
// standard input ("read record from stdin").
CommandResult<std::string> read_record_file(const fs::path& path);
CommandResult<std::string> read_record_stdin();

// The metric entries of a record that carry a value.
size_t measured_metric_count(const metrics::RunRecord& record);

// The actions, one overload per record; the front picks one by the action's type.
CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Init&);
CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Doctor&);
CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Backup&);
CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Restore&);
CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Record&);
CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Identity&);
CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Validate&);
CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Best&);
CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Rank&);
CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Compare&);
CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::History&);
CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Timeseries&);
CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Regress&);
CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Deltas&);
CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Describe&);
CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Query&);
CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Open&);
CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Export&);
CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Prompts&);
CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Champions&);
CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Migrate&);

}  // namespace tessel::commands::metrics_cmd
