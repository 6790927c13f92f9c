// The front of `tessel metrics`: the database path, its folder and the route to the action;
// and the actions that need nothing else: init, identity and validate.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <variant>

#include "common/json_write.h"
#include "common/utf8.h"
#include "metrics_shared.h"
#include "tessel/cli/commands/metrics.h"
#include "tessel/core/paths.h"
#include "tessel/metrics/identity.h"
#include "tessel/metrics/ingest.h"
#include "tessel/metrics/migrate.h"

namespace tessel::commands::metrics_cmd {

namespace {

// Turns the parsed command into one action run on one database path, and holds the printing, error
// and opening helpers that the action files share. Control enters at dispatch, which settles the
// path, makes its parent folder and then lets the type held in the command pick a run_action
// overload. Failures travel back as CommandError values, while an action that succeeds returns 0.
// Output is flushed after each piece, so text on stdout and stderr keeps its order when both lead
// to the same place.
void write_to(FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// An environment variable holding valid UTF-8, or none.
std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  // The null test has to come first, because a string cannot be built from a null pointer. An
  // unset variable and one with broken UTF-8 look the same to the caller, which then takes its
  // default.
  if (value == nullptr || !common::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

CommandResult<void> create_parent(const fs::path& db) {
  const fs::path parent = db.parent_path();
  // A bare name such as runs.db has an empty parent path and lies in the current folder, so there
  // is nothing to create.
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  // The error code decides, not the return value: create_directories also returns false when the
  // folder is already there.
  if (ec) return common::fail(CommandError::caused("create parent dir " + parent.string(), ec.message()));
  return {};
}

}  // namespace

void print_out(std::string_view text) { write_to(stdout, text); }
void print_err(std::string_view text) { write_to(stderr, text); }

CommandError store_error(const metrics::Error& error) { return CommandError(error.message()); }

CommandError store_error(std::string context, const metrics::Error& error) {
  return CommandError::caused(std::move(context), error.message());
}

CommandResult<metrics::Connection> open_db(const fs::path& db) {
  // Opening stands apart from applying migrations; init and migrate call run_pending themselves on
  // the connection returned here.
  auto conn = metrics::schema::open(db);
  if (!conn.ok()) return common::fail(store_error("open DB at " + db.string(), conn.error()));
  return std::move(conn).value();
}

// The message is empty because callers have already printed what there is to say, such as the
// replay summary.
CommandError exit_status(int status) { return CommandError::exit(status, ""); }

std::string file_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  // The stamp is eight digits, a dash and six digits, 15 characters and the terminator, so it
  // fits. It is in UTC and has a resolution of one second: two calls within the same second give
  // the same text.
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &utc);
  return text;
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // A status that cannot be read also gives false, so false means "not seen to exist". Links are
  // followed, so a link to a missing file counts as missing.
  return !ec && fs::exists(status);
}

fs::path resolve_db_path(const std::optional<fs::path>& db) {
  // An explicit option wins over the environment variable, which wins over runs.db in the metrics
  // folder.
  if (db) return *db;
  if (auto env = utf8_env("TESSEL_METRICS_DB")) return fs::path(*env);
  return paths::metrics_dir() / "runs.db";
}

fs::path repo_root() {
  if (auto env = utf8_env("TESSEL_REPO_ROOT")) return fs::path(*env);
  std::error_code ec;
  // The current folder is taken as it is, with no search upwards for a repository, so the result
  // depends on where the command is started.
  fs::path cwd = fs::current_path(ec);
  if (ec) return fs::path(".");
  return cwd;
}

CommandResult<int> dispatch(cli::MetricsCmd cmd) {
  const fs::path db = resolve_db_path(cmd.db);
  // This runs before the action is chosen, so a folder that cannot be made also stops identity and
  // validate, which ignore the path.
  TRY_VOID(create_parent(db));
  // The overload is picked by the type held in the variant; a new action type needs a run_action
  // of its own, or this line does not compile.
  return std::visit([&](const auto& action) { return run_action(db, action); }, cmd.action);
}

CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Init&) {
  // This test must precede open_db, since opening may itself create the file.
  if (path_exists(db))
    return common::fail(CommandError("metrics DB already exists at " + db.string() +
                                     "; use 'doctor' to migrate schema or delete the file first"));
  metrics::Connection conn = TRY(open_db(db));
  auto applied = metrics::run_pending(conn);
  if (!applied.ok()) return common::fail(store_error("run_pending migrations", applied.error()));
  print_out("applied " + std::to_string(applied.value()) + " migration(s)\n");
  print_out("DB initialized at " + db.string() + "\n");
  return 0;
}

CommandResult<int> run_action(const fs::path&, const cli::metrics_action::Identity& identity) {
  const metrics::RunIdentity& id = metrics::RunIdentity::get();
  if (identity.json) {
    std::string line = "{";
    auto member = [&](std::string_view key, const std::string& value) {
      // The line starts as a single brace, so size 1 means no member yet; from the second member
      // on, a comma goes first.
      if (line.size() > 1) line += ',';
      common::json::append_quoted(line, key);
      line += ':';
      common::json::append_quoted(line, value);
    };
    member("backend", id.backend);
    member("backend_version", id.backend_version);
    member("build_profile", id.build_profile);
    member("hardware_tag", id.hardware_tag);
    member("mlx_nax", id.mlx_nax);
    print_out(line + "}\n");
    return 0;
  }
  // The labels are padded to 16 columns by hand. This form leaves out mlx_nax, which only the JSON
  // form shows.
  print_out("backend         " + id.backend + "\n");
  print_out("backend_version " + id.backend_version + "\n");
  print_out("build_profile   " + id.build_profile + "\n");
  print_out("hardware_tag    " + id.hardware_tag + "\n");
  return 0;
}

CommandResult<int> run_action(const fs::path&, const cli::metrics_action::Validate& validate) {
  std::string text;
  // A file wins when both sources are given.
  if (validate.file) {
    text = TRY(read_record_file(*validate.file));
  } else if (validate.stdin_json) {
    text = TRY(read_record_stdin());
  } else {
    return common::fail(CommandError("one of --file or --stdin is required"));
  }
  auto record = metrics::RunRecord::from_json_text(text);
  if (!record.ok())
    return common::fail(CommandError::caused("parse RunRecord JSON", record.error().text_with_path()));
  if (auto valid = record->validate_with(false); !valid.ok()) return common::fail(store_error(valid.error()));
  const metrics::RunRecord& r = record.value();
  print_out("ok: backend=" + r.backend + " version=" + r.backend_version.value_or("-") +
            " profile=" + r.build_profile.value_or("-") + " model=" + r.model_namespace + "/" + r.model +
            " metrics=" + std::to_string(measured_metric_count(r)) + "\n");
  return 0;
}

}  // namespace tessel::commands::metrics_cmd
