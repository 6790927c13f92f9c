/*
 * Files the results of command-line tool runs, first as JSON in a buffer directory and then in the
 * metrics database. file_run_record drives this: it has write_buffer_record put the record on
 * disk, tries to ingest it at once, and deletes the file after success. If the database can't take
 * the record, the file stays for a later replay and the run still counts as filed. The other
 * functions prepare what goes into a record, such as quantization labels, timestamps, file names
 * and numbers that JSON can hold.
 */
#include "tessel/cli/commands/tool_records.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "common/atomic_file.h"
#include "common/json_write.h"
#include "common/log.h"
#include "common/random.h"
#include "tessel/core/paths.h"
#include "tessel/metrics/ingest.h"
#include "tessel/metrics/recorder.h"
#include "tessel/metrics/schema.h"

namespace tessel::commands {
namespace {

namespace fs = std::filesystem;

// Empty text counts as blank too, since the loop then finds nothing to object to.
bool only_blanks(std::string_view text) {
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

// Cuts the hex digits into groups of 8, 4, 4, 4 and the rest, which is 12 for a 32-digit value.
std::string hyphenated_uuid() {
  const std::string hex = common::uuid_v4_hex();
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// The temporary name a record is written under: what a replay takes ends in ".json".
std::string partial_name(const std::string& file_name) { return "." + file_name + ".partial"; }

}  // namespace

RecordFiling RecordFiling::home() { return {paths::ingest_buffer_dir(), paths::metrics_db_path()}; }

// The three named modes are returned as they are; any other mode falls through to the bit count,
// so bits of 4 gives "4bit". No config, or one without quantization, is labelled "bf16".
std::string weight_quant_label(const std::optional<loader::ModelConfig>& config) {
  if (!config || !config->quantization) return "bf16";
  const loader::QuantConfig& q = *config->quantization;
  if (q.mode && (*q.mode == "mxfp8" || *q.mode == "mxfp4" || *q.mode == "nvfp4")) return *q.mode;
  return std::to_string(q.bits) + "bit";
}

// JSON has no form for NaN or infinity, so those become an explicit null.
nlohmann::ordered_json number_or_null(double value) {
  return std::isfinite(value) ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
}

// Stops at the first figure that is NaN or infinite, so the message names that one even if later
// ones are bad as well.
CommandResult<void> check_finite_figures(std::string_view tool, std::initializer_list<Figure> figures) {
  for (const Figure& f : figures) {
    if (std::isfinite(f.value)) continue;
    const char* shown = std::isnan(f.value) ? "nan" : f.value > 0 ? "inf" : "-inf";
    return common::fail(CommandError(std::string(tool) + ": " + std::string(f.name) + " is " + shown +
                                     ": the run failed and is not recorded"));
  }
  return {};
}

std::optional<fs::path> installed_prompts_dir() {
  std::error_code ec;
  // The link resolves to the real executable, so the prompts directory is looked for beside the
  // binary itself and not beside a symlink used to start it.
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  fs::path dir = program.parent_path() / "prompts";
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

nlohmann::ordered_json git_sha_value(const std::optional<std::string>& git_sha) {
  if (!git_sha || only_blanks(*git_sha)) return nullptr;
  return *git_sha;
}

// The compact form leaves out hyphens, colons and the closing Z, which suits it to the file names
// built below.
std::string utc_millis_text(bool compact) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  // The remainder takes the sign of the dividend, so a clock before the epoch gives a negative
  // value: -1 becomes 999.
  if (millis < 0) millis += 1000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, compact ? "%04d%02d%02dT%02d%02d%02d.%03d" : "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(millis));
  return buf;
}

std::string fixed_decimals(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The largest double has 309 digits before the point; with sign, point and terminator that
  // leaves room for 88 decimals. Beyond that snprintf cuts the text short but stays inside the
  // buffer.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// The process id and the nanoseconds within the second keep apart runs that share a millisecond
// stamp. The nanoseconds are not padded, so this part varies in length.
std::string baseline_buffer_file_name() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const long long sub_second = nanos < 0 ? 0 : nanos % 1'000'000'000;
  return utc_millis_text(true) + "-tessel-" + std::to_string(::getpid()) + "-" + std::to_string(sub_second) + ".json";
}

std::string ppl_buffer_file_name() { return utc_millis_text(true) + "-" + hyphenated_uuid() + ".json"; }

CommandResult<fs::path> write_buffer_record(const nlohmann::ordered_json& record, const fs::path& buffer_dir,
                                            const std::string& file_name) {
  std::error_code ec;
  fs::create_directories(buffer_dir, ec);
  if (ec) return common::fail(CommandError("create " + buffer_dir.string() + ": " + ec.message()));
  const fs::path path = buffer_dir / file_name;
  // The partial file sits in the same directory, so the rename stays on one filesystem and
  // replaces the target in one step. A reader looking for ".json" names never meets a half-written
  // record.
  const fs::path partial = buffer_dir / partial_name(file_name);
  const std::string text = common::json::dump(record, 2);
  if (auto written = common::write_file_atomic(partial, text); !written.ok())
    return common::fail(CommandError("write " + path.string() + ": " + written.error().code.message()));
  fs::rename(partial, path, ec);
  if (ec) {
    // A separate error code keeps the rename failure in ec for the message below.
    std::error_code ignored;
    fs::remove(partial, ignored);
    return common::fail(CommandError("write " + path.string() + ": " + ec.message()));
  }
  return path;
}

CommandResult<void> file_run_record(const nlohmann::ordered_json& record, const std::string& file_name,
                                    const RecordFiling& where, std::string_view tool, const char* log_target) {
  const std::string prefix(tool);
  // The file is written before the database is touched, so a result outlives a failed ingest. A
  // failure here ends the call with an error.
  const fs::path buffer = TRY(write_buffer_record(record, where.buffer_dir, file_name));
  common::log(common::LogLevel::Info, log_target, prefix + ": wrote \xC2\xA7" "8.5 ingest record",
              {{"path", buffer.string()}});
  auto conn = metrics::schema::open(where.db_path);
  if (!conn.ok()) {
    common::log(common::LogLevel::Warn, log_target, prefix + ": cannot open metrics DB; leaving buffer file for replay",
                {{"error", conn.error().message()}, {"buffer", buffer.string()}});
    return {};
  }
  // A record that doesn't convert is an error for the caller, unlike the database failures around
  // it, which only warn. The buffer file stays in place in this case too.
  auto run = metrics::RunRecord::from_json_value(record);
  if (!run.ok()) return common::fail(CommandError("deserialize RunRecord: " + run.error().text()));
  metrics::Recorder recorder = metrics::Recorder::for_cli(*conn);
  auto outcome = recorder.record_run(*run);
  if (!outcome.ok()) {
    common::log(common::LogLevel::Warn, log_target, prefix + ": inline ingest failed; leaving buffer file for replay",
                {{"error", outcome.error().message()}, {"buffer", buffer.string()}});
    return {};
  }
  common::log(common::LogLevel::Info, log_target, prefix + ": ingested record into runs.db",
              {{"run_id", outcome->run_id}, common::LogField::number("inserted", outcome->observation_ids.size())});
  // The file goes only after the record is stored, and a failed removal does not turn a filed run
  // into an error.
  std::error_code ignored;
  fs::remove(buffer, ignored);
  return {};
}

}  // namespace tessel::commands
