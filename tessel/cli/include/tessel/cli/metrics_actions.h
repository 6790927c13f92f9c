/*
 * Describes each action as a plain struct of option values, with two names and a static fields()
 * list pairing an option key with a pointer to the member it belongs to. The list holds member
 * pointers, not values, so it needs no instance. The builder has to run before the command line is
 * parsed; afterwards the reader turns the matches into one MetricsAction, or a ReadError. A new
 * action needs its struct here and a place in that variant. Keys are spelled with underscores
 * where the command line has dashes: "replay_pending" is --replay-pending.
 */
#pragma once
// The action table of `tessel metrics`: one nested subcommand per action, each with its own
// options, and the `MetricsAction` record a parsed action becomes. The table is data: the
// builder attaches it to the `metrics` command, the reader takes the chosen action back out.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "common/cli/parse.h"
#include "common/cli/read.h"
#include "common/cli/definition.h"
#include "common/result.h"

namespace tessel::cli {

using common::cli::field;
using Path = std::filesystem::path;

namespace metrics_action {

// An action without options still supplies an empty tuple, so it has the same shape as the others.
// As the first alternative of MetricsAction, this is also what a default-constructed variant
// holds.
struct Init {
  static constexpr std::string_view kName = "init", kDebugName = "Init";
  static constexpr auto fields() { return std::tuple<>(); }
};
struct Doctor {
  bool fix = false;
  static constexpr std::string_view kName = "doctor", kDebugName = "Doctor";
  static constexpr auto fields() { return std::make_tuple(field("fix", &Doctor::fix)); }
};
struct Backup {
  std::optional<Path> out;
  // Empty means the option was not given, which stays distinct from an explicit 0.
  std::optional<uint64_t> keep;
  static constexpr std::string_view kName = "backup", kDebugName = "Backup";
  static constexpr auto fields() {
    return std::make_tuple(field("out", &Backup::out), field("keep", &Backup::keep));
  }
};
struct Restore {
  // Not optional, unlike Backup::out: the record has no way to say that the path is absent, so an
  // empty path would be the only sign.
  Path from;
  static constexpr std::string_view kName = "restore", kDebugName = "Restore";
  static constexpr auto fields() { return std::make_tuple(field("from", &Restore::from)); }
};
// The type does not make the input sources exclusive: inline_text, file and stdin_json can all be
// set, or none of them, so code using the record cannot infer one source from the absence of
// another.
struct Record {
  // The key is "inline", but that is a C++ keyword, so the member needs another name; the key in
  // fields() is what ties the two together.
  std::optional<std::string> inline_text;  // --inline
  std::optional<Path> file;
  // Named apart from its key "stdin" because the C standard library defines stdin as a macro.
  bool stdin_json = false;  // --stdin
  bool dry_run = false;
  bool replay_pending = false;
  static constexpr std::string_view kName = "record", kDebugName = "Record";
  static constexpr auto fields() {
    return std::make_tuple(field("inline", &Record::inline_text), field("file", &Record::file),
                           field("stdin", &Record::stdin_json), field("dry_run", &Record::dry_run),
                           field("replay_pending", &Record::replay_pending));
  }
};
struct Identity {
  bool json = false;
  static constexpr std::string_view kName = "identity", kDebugName = "Identity";
  static constexpr auto fields() { return std::make_tuple(field("json", &Identity::json)); }
};
struct Validate {
  std::optional<Path> file;
  bool stdin_json = false;
  static constexpr std::string_view kName = "validate", kDebugName = "Validate";
  static constexpr auto fields() {
    return std::make_tuple(field("file", &Validate::file), field("stdin", &Validate::stdin_json));
  }
};
// One cell of the `bests` view: the options that best, history and timeseries begin with.
struct Cell {
  std::string backend;
  // The key is "namespace", a C++ keyword that cannot name a member.
  std::string model_namespace;  // --namespace
  std::string model;
  std::string weight_quant;
  std::string kv_quant;
  int64_t ctx_max = 0;
  // The prompt can be given by id or by name; both are optional and the record itself does not
  // rank one over the other.
  std::optional<int64_t> prompt_id;
  std::optional<std::string> prompt_name;

  // The structs deriving from Cell put this list in front of their own fields, so a key added here
  // appears in all three. Cell has no kName because it is a shared part and not an action.
  static constexpr auto fields() {
    return std::make_tuple(field("backend", &Cell::backend), field("namespace", &Cell::model_namespace),
                           field("model", &Cell::model), field("weight_quant", &Cell::weight_quant),
                           field("kv_quant", &Cell::kv_quant), field("ctx_max", &Cell::ctx_max),
                           field("prompt_id", &Cell::prompt_id), field("prompt_name", &Cell::prompt_name));
  }
};

// Having a base class means designated initializers cannot name the Cell members; set them by
// assignment after construction.
struct Best : Cell {
  std::string metric;
  static constexpr std::string_view kName = "best", kDebugName = "Best";
  static constexpr auto fields() {
    // Cell's pointers have type "member of Cell" and still apply to a Best object through the
    // base. The result has nine entries: Cell's eight, then metric.
    return std::tuple_cat(Cell::fields(), std::make_tuple(field("metric", &Best::metric)));
  }
};
struct Rank {
  std::string metric;
  std::optional<std::string> backend;
  uint64_t limit = 0;
  static constexpr std::string_view kName = "rank", kDebugName = "Rank";
  static constexpr auto fields() {
    return std::make_tuple(field("metric", &Rank::metric), field("backend", &Rank::backend),
                           field("limit", &Rank::limit));
  }
};
struct Compare {
  // Held as one string even though the name is plural; nothing in this record splits it.
  std::string backends;
  std::string metric;
  // These four share their keys with Cell but are optional here, which is why Compare repeats them
  // instead of deriving: an unset one is distinguishable from an empty string.
  std::optional<std::string> model_namespace;
  std::optional<std::string> model;
  std::optional<std::string> weight_quant;
  std::optional<std::string> kv_quant;
  static constexpr std::string_view kName = "compare", kDebugName = "Compare";
  static constexpr auto fields() {
    return std::make_tuple(field("backends", &Compare::backends), field("metric", &Compare::metric),
                           field("namespace", &Compare::model_namespace), field("model", &Compare::model),
                           field("weight_quant", &Compare::weight_quant),
                           field("kv_quant", &Compare::kv_quant));
  }
};
struct History : Cell {
  // Optional here, while Best and Timeseries hold a plain string, so code shared between them must
  // handle a history without a metric.
  std::optional<std::string> metric;
  std::optional<std::string> since;
  static constexpr std::string_view kName = "history", kDebugName = "History";
  static constexpr auto fields() {
    return std::tuple_cat(
        Cell::fields(), std::make_tuple(field("metric", &History::metric), field("since", &History::since)));
  }
};
struct Timeseries : Cell {
  std::string metric;
  // Kept as text, so a malformed value is not ruled out by the record's type.
  std::optional<std::string> since;
  std::string bucket;
  static constexpr std::string_view kName = "timeseries", kDebugName = "Timeseries";
  static constexpr auto fields() {
    // Eleven entries in all: the eight of Cell, then metric, since and bucket.
    return std::tuple_cat(Cell::fields(), std::make_tuple(field("metric", &Timeseries::metric),
                                                          field("since", &Timeseries::since),
                                                          field("bucket", &Timeseries::bucket)));
  }
};
struct Regress {
  std::string model;
  std::string metric;
  std::optional<std::string> kv;
  double threshold_pct = 0;
  static constexpr std::string_view kName = "regress", kDebugName = "Regress";
  static constexpr auto fields() {
    return std::make_tuple(field("model", &Regress::model), field("metric", &Regress::metric),
                           field("kv", &Regress::kv), field("threshold_pct", &Regress::threshold_pct));
  }
};
struct Deltas {
  std::string since_sha;
  double threshold_pct = 0;
  // The one flag in these records that starts out true. A default-constructed Deltas therefore has
  // it on, and code that builds the record by hand must clear it to turn it off.
  bool exit_code = true;
  static constexpr std::string_view kName = "deltas", kDebugName = "Deltas";
  static constexpr auto fields() {
    return std::make_tuple(field("since_sha", &Deltas::since_sha),
                           field("threshold_pct", &Deltas::threshold_pct),
                           field("exit_code", &Deltas::exit_code));
  }
};
// Observation and run are identified by different types, an integer and a string, and either may
// be empty; text is a plain string and cannot show whether it was given.
struct Describe {
  std::optional<int64_t> observation_id;
  std::optional<std::string> run_id;
  std::string text;
  static constexpr std::string_view kName = "describe", kDebugName = "Describe";
  static constexpr auto fields() {
    return std::make_tuple(field("observation_id", &Describe::observation_id),
                           field("run_id", &Describe::run_id), field("text", &Describe::text));
  }
};
struct Query {
  std::string sql;
  static constexpr std::string_view kName = "query", kDebugName = "Query";
  static constexpr auto fields() { return std::make_tuple(field("sql", &Query::sql)); }
};
struct Open {
  bool readonly = false;
  static constexpr std::string_view kName = "open", kDebugName = "Open";
  static constexpr auto fields() { return std::make_tuple(field("readonly", &Open::readonly)); }
};
// The formats are four independent flags, not an enum, so the record can carry several at once or
// none.
struct Export {
  bool markdown = false;
  bool json = false;
  bool csv = false;
  bool jsonl = false;
  std::optional<Path> scope;
  static constexpr std::string_view kName = "export", kDebugName = "Export";
  static constexpr auto fields() {
    return std::make_tuple(field("markdown", &Export::markdown), field("json", &Export::json),
                           field("csv", &Export::csv), field("jsonl", &Export::jsonl),
                           field("scope", &Export::scope));
  }
};

// The nested actions of `prompts`.
struct PromptsList {
  static constexpr std::string_view kName = "list", kDebugName = "List";
  static constexpr auto fields() { return std::tuple<>(); }
};
// The names of the nested actions need to be distinct only among themselves, since they are looked
// up under `prompts`.
struct PromptsGet {
  std::string name;
  static constexpr std::string_view kName = "get", kDebugName = "Get";
  static constexpr auto fields() { return std::make_tuple(field("name", &PromptsGet::name)); }
};
struct PromptsAdd {
  // Optional, whereas file is a plain path: an entry can be added without stating a name, but the
  // record always carries a file member.
  std::optional<std::string> name;
  Path file;
  std::optional<std::string> notes;
  static constexpr std::string_view kName = "add", kDebugName = "Add";
  static constexpr auto fields() {
    return std::make_tuple(field("name", &PromptsAdd::name), field("file", &PromptsAdd::file),
                           field("notes", &PromptsAdd::notes));
  }
};
struct PromptsSync {
  static constexpr std::string_view kName = "sync", kDebugName = "Sync";
  static constexpr auto fields() { return std::tuple<>(); }
};
using PromptsAction = std::variant<PromptsList, PromptsGet, PromptsAdd, PromptsSync>;

struct Prompts {
  // Starts as PromptsList, the variant's first alternative, so a default-constructed Prompts
  // cannot be told from one where `list` was chosen.
  PromptsAction action;
  static constexpr std::string_view kName = "prompts", kDebugName = "Prompts";
  static constexpr auto fields() { return std::make_tuple(field("action", &Prompts::action)); }
  // Prompts has its own reader because its single field is a nested subcommand, not an option
  // value. The matches are passed as a mutable reference, so they should not be assumed unchanged
  // afterwards.
  static common::Result<Prompts, common::cli::ReadError> read(common::cli::Matches& matches);
};
struct Champions {
  std::optional<std::string> backend;
  bool jsonl = false;
  static constexpr std::string_view kName = "champions", kDebugName = "Champions";
  static constexpr auto fields() {
    return std::make_tuple(field("backend", &Champions::backend), field("jsonl", &Champions::jsonl));
  }
};
struct Migrate {
  // A string and not a Path like its neighbours, since it holds a pattern that may match many
  // files.
  std::optional<std::string> tessel_glob;
  std::optional<Path> tgb_csv;
  std::optional<Path> records_md;
  std::string hardware_tag;
  static constexpr std::string_view kName = "migrate", kDebugName = "Migrate";
  static constexpr auto fields() {
    return std::make_tuple(field("tessel_glob", &Migrate::tessel_glob), field("tgb_csv", &Migrate::tgb_csv),
                           field("records_md", &Migrate::records_md),
                           field("hardware_tag", &Migrate::hardware_tag));
  }
};

}  // namespace metrics_action

// In listing order.
using MetricsAction =
    std::variant<metrics_action::Init, metrics_action::Doctor, metrics_action::Backup,
                 metrics_action::Restore, metrics_action::Record, metrics_action::Identity,
                 metrics_action::Validate, metrics_action::Best, metrics_action::Rank,
                 metrics_action::Compare, metrics_action::History, metrics_action::Timeseries,
                 metrics_action::Regress, metrics_action::Deltas, metrics_action::Describe,
                 metrics_action::Query, metrics_action::Open, metrics_action::Export, metrics_action::Prompts,
                 metrics_action::Champions, metrics_action::Migrate>;
using metrics_action::PromptsAction;

// Appends the 21 actions (and the four nested actions of `prompts`) to the `metrics` command.
void attach_metrics_actions(common::cli::CommandDef& metrics);

// Takes the chosen action out of the metrics level of a parse result.
common::Result<MetricsAction, common::cli::ReadError> read_metrics_action(common::cli::Matches& metrics);

}  // namespace tessel::cli
