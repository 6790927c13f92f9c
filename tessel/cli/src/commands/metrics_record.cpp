// `metrics record`: one run record from the command line, a file or standard input, or every
// file waiting in the ingest buffer, recognised in any of its three shapes and recorded in
// one transaction.

#include <algorithm>
#include <optional>
#include <system_error>
#include <variant>
#include <vector>

#include "common/json_write.h"
#include "common/read_file.h"
#include "common/utf8.h"
#include "metrics_shared.h"
#include "tessel/core/paths.h"
#include "tessel/metrics/legacy_ingest.h"
#include "tessel/metrics/recorder.h"

namespace tessel::commands::metrics_cmd {
namespace {

// Takes run records from the command line, a file, standard input or the ingest buffer and stores
// them, or only describes them in a dry run. Each source ends as UTF-8 text in ingest_one, which
// recognises the record and opens the database for it. A single record prints its outcome as JSON;
// a replay walks the pending folder, prints a line per file and ends with a summary. Files in the
// buffer are the shared state: one is removed only after its record is stored, and a replay moves
// refused ones to a sibling folder.
CommandResult<std::string> utf8_text(std::string bytes, std::string context) {
  if (!common::is_valid_utf8(bytes))
    return common::fail(CommandError::caused(std::move(context), "stream did not contain valid UTF-8"));
  return bytes;
}

std::string prompt_name(const metrics::PromptRef& prompt) {
  // A prompt given by body has a name to show; one given by hash has only the hash. std::get
  // throws on other alternatives, so a new kind of prompt reference needs a case here.
  if (const auto* by_body = std::get_if<metrics::PromptByBody>(&prompt)) return by_body->name;
  return std::get<metrics::PromptBySha256>(prompt).sha256;
}

std::string outcome_json(const metrics::RecordOutcome& outcome) {
  std::string line = "{\"run_id\":";
  common::json::append_quoted(line, outcome.run_id);
  line += ",\"observation_ids\":[";
  // The comma goes before each element except the first, so ids 4 and 7 give [4,7] and an empty
  // list gives [].
  for (size_t i = 0; i < outcome.observation_ids.size(); ++i)
    line += (i ? "," : "") + std::to_string(outcome.observation_ids[i]);
  line += "],\"prompt_id\":" + std::to_string(outcome.prompt_id) + ",\"skipped_metrics\":[";
  for (size_t i = 0; i < outcome.skipped_metrics.size(); ++i) {
    if (i) line += ',';
    common::json::append_quoted(line, outcome.skipped_metrics[i]);
  }
  return line + "]}";
}

// Recognises the record (current, legacy buffer or Tollgate shape, validated), then shows it
// (dry run: the database is not even opened) or records it.
CommandResult<std::optional<metrics::RecordOutcome>> ingest_one(const fs::path& db, std::string_view text,
                                                                bool dry_run) {
  auto recognized = metrics::recognize_run_record(text);
  if (!recognized.ok()) {
    auto& error = recognized.error();
    // The error is either a read error, whose text includes the place in the JSON, or an error of
    // the store library. The read error gets a context line, the other goes through as it is.
    if (const auto* read = std::get_if<metrics::RecordReadError>(&error))
      return common::fail(CommandError::caused("parse RunRecord JSON", read->text_with_path()));
    return common::fail(store_error(std::get<metrics::Error>(error)));
  }
  const metrics::RunRecord& record = recognized->record;
  if (dry_run) {
    print_out("dry-run: backend=" + record.backend + " model=" + record.model_namespace + "/" + record.model +
              " weight=" + record.weight_quant + " kv=" + record.kv_quant +
              " metrics=" + std::to_string(measured_metric_count(record)) +
              " prompt=" + prompt_name(record.prompt) + " ts=" + record.ts_utc + "\n");
    // The empty optional tells the caller that nothing was stored, so it prints no outcome.
    return std::optional<metrics::RecordOutcome>();
  }
  // The connection lives for one record, so a replay opens the database anew for each recognised
  // file, and a failure in one leaves records already stored untouched.
  metrics::Connection conn = TRY(open_db(db));
  auto outcome = metrics::Recorder::for_cli(conn).record_run(record);
  if (!outcome.ok()) return common::fail(store_error(outcome.error()));
  return std::optional<metrics::RecordOutcome>(std::move(outcome).value());
}

// Whether the file sits directly in the ingest buffer's pending folder: only such a file is
// the buffer's copy of a run, to be removed once recorded. A file named anywhere else is the
// user's own and stays.
bool is_buffer_file(const fs::path& file) {
  std::error_code ec;
  // Making the path absolute first matters for a plain name such as run.json, whose parent would
  // otherwise be empty. The canonical form resolves links and dot segments, so two spellings of
  // the same folder compare equal.
  const fs::path folder = fs::weakly_canonical(fs::absolute(file, ec).parent_path(), ec);
  // When the folder cannot be resolved the file counts as the user's own and is kept.
  if (ec) return false;
  const fs::path pending = fs::weakly_canonical(paths::ingest_buffer_dir(), ec);
  return !ec && folder == pending;
}

CommandResult<void> remove_recorded_file(const fs::path& file) {
  if (!is_buffer_file(file)) return {};
  std::error_code ec;
  if (fs::remove(file, ec)) return {};
  // remove returns false without an error when the file is not there, hence the test for no error.
  // The record is already stored by then, so a vanished file deserves only a warning.
  if (!ec || ec == std::errc::no_such_file_or_directory) {
    print_err("warn: buffer file already gone (race): " + file.string() + "\n");
    return {};
  }
  return common::fail(CommandError::caused("rm post-record buffer file " + file.string(), ec.message()));
}

std::string chain_text(const CommandError& error) {
  std::string text;
  // Joins the causes from the outside in, so the parts "parse RunRecord JSON" and "bad value"
  // become "parse RunRecord JSON: bad value".
  for (const std::string& part : error.chain()) text += (text.empty() ? "" : ": ") + part;
  return text;
}

CommandResult<int> replay_pending(const fs::path& db, bool dry_run) {
  const fs::path pending = paths::ingest_buffer_dir();
  // The folder sits beside pending, under the same parent, so moving a file there is normally a
  // plain rename within one file system.
  const fs::path failed = pending.parent_path() / "failed";
  std::error_code ignored;
  // An error here is ignored: if the folder is missing, the later rename fails and the refused
  // file stays in pending.
  fs::create_directories(failed, ignored);

  std::error_code ec;
  fs::directory_iterator it(pending, ec);
  if (ec) return common::fail(CommandError::caused("read pending dir " + pending.string(), ec.message()));
  // The names are collected before any work, because the loop below removes and renames files, and
  // it is unspecified whether a running directory iterator sees such changes.
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // The match is exact and case-sensitive, so files with other endings, such as a .tmp file, are
    // left alone.
    if (it->path().extension() == ".json") files.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the order of recording and of the output
  // repeatable.
  std::sort(files.begin(), files.end());

  size_t ok = 0, fail = 0;
  for (const fs::path& file : files) {
    auto bytes = common::read_whole_file(file);
    // A file that cannot be read or is not UTF-8 counts as failed but stays in pending, unlike one
    // that ingest_one refuses.
    if (!bytes.ok() || !common::is_valid_utf8(bytes.value())) {
      const std::string why = bytes.ok() ? "stream did not contain valid UTF-8" : bytes.error().message();
      print_err("fail: " + file.string() + ": " + why + "\n");
      ++fail;
      continue;
    }
    auto ingested = ingest_one(db, bytes.value(), dry_run);
    if (!ingested.ok()) {
      // Moving the file keeps the next replay from meeting it again. This applies to any failure
      // of ingest_one, including a database that cannot be opened. A dry run moves nothing.
      if (!dry_run) {
        std::error_code move_ec;
        fs::rename(file, failed / file.filename(), move_ec);
      }
      ++fail;
      print_err("fail: " + file.string() + ": " + chain_text(ingested.error()) + "\n");
      continue;
    }
    // The buffer copy goes only after the record is stored. A failed removal is not counted, and
    // the file is then still there for the next replay.
    if (!dry_run) {
      std::error_code remove_ec;
      fs::remove(file, remove_ec);
    }
    ++ok;
    print_out("ok: " + file.string() + "\n");
  }
  print_out("replay summary: ok=" + std::to_string(ok) + ", fail=" + std::to_string(fail) + "\n");
  // One refused file among three gives ok=2, fail=1 and status 2, although two records were
  // stored. An empty folder gives two zeros and status 0.
  if (fail != 0) return common::fail(exit_status(2));
  return 0;
}

}  // namespace

CommandResult<std::string> read_record_file(const fs::path& path) {
  const std::string context = "read record file " + path.string();
  auto bytes = common::read_whole_file(path);
  if (!bytes.ok()) return common::fail(CommandError::caused(context, bytes.error().message()));
  return utf8_text(std::move(bytes).value(), context);
}

CommandResult<std::string> read_record_stdin() {
  std::string text;
  // A piece may end in the middle of a multi-byte character, so UTF-8 is checked on the joined
  // text below and not piece by piece.
  auto read = common::read_chunks(0, [&](std::string_view piece) {
    text.append(piece);
    return true;
  });
  if (!read.ok()) return common::fail(CommandError::caused("read record from stdin", read.error().message()));
  return utf8_text(std::move(text), "read record from stdin");
}

size_t measured_metric_count(const metrics::RunRecord& record) {
  return static_cast<size_t>(std::count_if(record.metrics.begin(), record.metrics.end(),
                                           [](const metrics::MetricEntry& m) { return m.is_measured(); }));
}

CommandResult<int> run_action(const fs::path& db, const cli::metrics_action::Record& record) {
  // Replay comes first, so the options that name a single record have no effect beside it.
  if (record.replay_pending) return replay_pending(db, record.dry_run);
  std::string text;
  // The sources are tried in the order inline, file, standard input, and the first one given is
  // used.
  if (record.inline_text) {
    text = *record.inline_text;
  } else if (record.file) {
    text = TRY(read_record_file(*record.file));
  } else if (record.stdin_json) {
    text = TRY(read_record_stdin());
  } else {
    return common::fail(CommandError("one of --inline, --file, or --stdin is required"));
  }
  const auto outcome = TRY(ingest_one(db, text, record.dry_run));
  // Printed before the file is removed, so a failed removal does not hide the ids of the stored
  // run.
  if (outcome) print_out(outcome_json(*outcome) + "\n");
  if (record.file && !record.dry_run) TRY_VOID(remove_recorded_file(*record.file));
  return 0;
}

}  // namespace tessel::commands::metrics_cmd
