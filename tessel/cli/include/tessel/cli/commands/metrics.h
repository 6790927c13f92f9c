#pragma once
// `tessel metrics`: the front every action passes through (which database file, its folder,
// the route to the action) and the pieces of the actions that other code and tests reach.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tessel/cli/commands/command_error.h"
#include "tessel/cli/records.h"
#include "tessel/metrics/schema.h"

namespace tessel::commands::metrics_cmd {

// The database a run works on: `--db`, else TESSEL_METRICS_DB (an empty value included), else
// runs.db in the home's metrics folder.
std::filesystem::path resolve_db_path(const std::optional<std::filesystem::path>& db);

// Resolves the database path, creates its folder and runs the action. Returns the exit status
// of an action that ends with one of its own (a replay with failures, a regression gate), or
// the error to report.
CommandResult<int> dispatch(cli::MetricsCmd cmd);

// The source checkout whose `prompts` folder `prompts sync` and `migrate` read:
// TESSEL_REPO_ROOT as given, else the working folder, else ".".
std::filesystem::path repo_root();

// The prompt id a cell query names: the id as given (not looked up), else the newest
// revision of the name. Errors are the texts the actions report.
CommandResult<int64_t> resolve_prompt_id(metrics::Connection& conn, const std::optional<int64_t>& prompt_id,
                                         const std::optional<std::string>& prompt_name);

}  // namespace tessel::commands::metrics_cmd
