// The installation commands: `metrics` (its `--db` and the action table) and `healthcheck`.

#include "options.h"
#include "tessel/cli/metrics_actions.h"

namespace tessel::cli::options {

using common::cli::CommandDef;
using common::cli::option;
using common::cli::ValueType;

// The group starts with an empty subcommand list, which attach_metrics_actions fills. --db is
// declared once on the group and marked global, so the actions do not declare it themselves.
CommandDef metrics_command() {
  CommandDef c = common::cli::command_group(
      "metrics", "Manage the metrics SQLite database (schema init, health checks, backup/restore)", {});
  c.args = {
      option(
          "db", "db", "DB", ValueType::Path,
          "Metrics database to work on (absent: TESSEL_METRICS_DB, else metrics/runs.db in the tessel home)")
          .made_global()};
  attach_metrics_actions(c);
  return c;
}

CommandDef healthcheck_command() {
  // registry and model exclude each other, and neither is required. --db has no default here: the
  // healthcheck route must be able to tell an absent option from a given one before it turns to
  // TESSEL_METRICS_DB. The disk limit does have a default, taken from rendered_defaults(), so the
  // route copies it without a test.
  CommandDef c = common::cli::command(
      "healthcheck",
      "Check tessel readiness: claim file, HTTP /health, registry loadability, metrics DB, disk space, and "
      "process "
      "memory",
      {option("registry", "registry", "REGISTRY", ValueType::Path,
              "Registry file whose every model is checked for loadability")
           .conflicting_with({"model"}),
       option("model", "model", "MODEL", ValueType::Path,
              "A single model snapshot folder to check for loadability")
           .conflicting_with({"registry"}),
       option("port", "port", "PORT", ValueType::U16,
              "Also probe a live server on this port: its claim file and its HTTP checks"),
       option(
           "db", "db", "DB", ValueType::Path,
           "Metrics database to check (absent: TESSEL_METRICS_DB, else metrics/runs.db in the tessel home)"),
       option("min_disk_gb", "min-disk-gb", "MIN_DISK_GB", ValueType::U64,
              "Minimum free disk space, in GiB, for the metrics/ and logs/ folders of the tessel home")
           .with_default(rendered_defaults().min_disk_gb),
       common::cli::flag(
           "full", "full",
           "Also run the MLX smoke probe for each model (loads MLX, slow, needs the GPU to itself)"),
       common::cli::flag("human", "human", "Print plain OK/FAIL text instead of one JSON line per check")});
  // Opens with the same sentence as the short description above, so the two need changing
  // together. The exit statuses listed here are a promise to scripts: the route returns the status
  // of the checks as it is and uses kHealthcheckInternalErrorStatus when they could not be run.
  c.long_about =
      "Check tessel readiness: claim file, HTTP /health, registry loadability, metrics DB, disk space, and "
      "process "
      "memory.\n\n"
      "Emits one JSON line per check (or plain text with --human). Exit 0 = all green, 1 = any red, 2 = "
      "internal "
      "error.\n\n"
      "Default (no --full) path is MLX-free: safe to run repeatedly without holding the Metal context. "
      "--full loads "
      "MLX for the smoke probe; ensure no other tessel instance is running before using --full.";
  return c;
}

}  // namespace tessel::cli::options
