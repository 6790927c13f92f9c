// Lines of tessel's earlier JSONL benchmark files: where the files are, and one line read,
// keyed and recorded as a run.

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/json_record.h"
#include "stages.h"
#include "tessel/metrics/identity.h"
#include "tessel/metrics/migrate/normalize.h"
#include "tessel/metrics/recorder.h"
#include "utf8_text.h"

namespace tessel::metrics {
namespace {

struct TesselJsonlRow {
  std::optional<std::string> run_id;
  std::string ts_utc;
  std::string model_path;
  std::string kv_quant;
  double decode_tps_mean = 0;
  std::optional<double> decode_tps_stddev;
  std::optional<double> step_ms_mean;
  std::optional<std::vector<std::string>> first_32_words;
  std::optional<std::string> git_sha;
  std::optional<std::string> build_profile;
  std::optional<std::string> notes;
};

// The base folder is depth 0, and folders at depth 3 are not descended into, so files lie at most
// three folders below the base.
constexpr int kMaxWalkDepth = 3;
constexpr size_t kFirstWordsChars = 64;
// The rows carry no token limit or repeat counts of their own, so every imported run is given
// these three values.
constexpr int64_t kMaxTokens = 32;
constexpr int64_t kWarmups = 1;
constexpr int64_t kMeasured = 3;
constexpr std::string_view kDirtySuffix = "-dirty";

}  // namespace
}  // namespace tessel::metrics

namespace common::json {

using tessel::metrics::TesselJsonlRow;

template <>
const Record<TesselJsonlRow>& json_record<TesselJsonlRow>() {
  using R = TesselJsonlRow;
  static const auto record = Record<R>("TesselJsonlRow")
                                 .optional("run_id", &R::run_id)
                                 .required("ts_utc", &R::ts_utc)
                                 .required("model_path", &R::model_path)
                                 .required("kv_quant", &R::kv_quant)
                                 .required("decode_tps_mean", &R::decode_tps_mean)
                                 .optional("decode_tps_stddev", &R::decode_tps_stddev)
                                 .optional("step_ms_mean", &R::step_ms_mean)
                                 .optional("first_32_words", &R::first_32_words)
                                 .optional("git_sha", &R::git_sha)
                                 .optional("build_profile", &R::build_profile)
                                 .optional("notes", &R::notes);
  return record;
}

}  // namespace common::json

namespace tessel::metrics {
namespace {

// A missing list and an empty one both give nullopt, so the run stores no output rather than an
// empty text. The list "a", "b" becomes "a b", cut to the first 64 characters.
std::optional<std::string> first_words(const std::optional<std::vector<std::string>>& words) {
  if (!words || words->empty()) return std::nullopt;
  std::string joined;
  for (size_t i = 0; i < words->size(); ++i) {
    if (i > 0) joined += ' ';
    joined += (*words)[i];
  }
  return std::string(utf8_prefix(joined, kFirstWordsChars));
}

// The extension test of the walk: the text after the name's last ".", where a name whose
// only "." leads it has none.
bool has_jsonl_extension(const std::filesystem::path& path) { return path.extension() == ".jsonl"; }

}  // namespace

std::filesystem::path jsonl_base_folder(std::string_view glob) {
  if (const size_t stars = glob.find("**"); stars != std::string_view::npos) {
    std::string_view base = glob.substr(0, stars);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::filesystem::path(std::string(base));
  }
  if (const size_t slash = glob.rfind('/'); slash != std::string_view::npos)
    return std::filesystem::path(std::string(glob.substr(0, slash)));
  return ".";
}

// Appends to files in directory order, which the caller sorts. A folder that cannot be opened
// fails the whole walk, also when it is a nested one.
Result<void> walk_jsonl(const std::filesystem::path& folder, int depth, std::vector<std::filesystem::path>& files) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return common::fail(Error::io(ec));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path path = folder / it->path().filename();
    // Kept apart from ec, so an entry whose status cannot be read counts as no directory instead
    // of ending the walk. Links to folders are followed, and the depth limit is what stops a link
    // that leads back up.
    std::error_code status_ec;
    if (depth != kMaxWalkDepth && std::filesystem::is_directory(path, status_ec)) {
      TRY_VOID(walk_jsonl(path, depth + 1, files));
    } else if (has_jsonl_extension(path)) {
      files.push_back(path);
    }
  }
  // A failed increment may also turn the iterator into the end iterator, which leaves the loop
  // before the test inside it is reached.
  if (ec) return common::fail(Error::io(ec));
  return {};
}

// True means the run was stored, false that its key was already known. An error leaves keys
// unchanged, whether it comes from parsing, normalizing or recording.
Result<bool> ingest_jsonl_row(Connection& conn, std::string_view line, bool dirty, const PromptByBody& prompt,
                              const MigrateOptions& options, LegacyKeySet& keys) {
  auto read = common::json::read_json<TesselJsonlRow>(line);
  if (!read.ok()) return common::fail(Error::schema("JSONL parse error: " + read.error().text()));
  const TesselJsonlRow& row = *read;

  ModelPath model = TRY(split_model_path(row.model_path));
  // The row has no field for the weight format, so it is taken from the model's name.
  const std::string_view weight = infer_weight_quant_from_model(model.model);
  const std::string kv = TRY(canonicalize_kv_quant(row.kv_quant));

  // The KV name goes in its canonical form, so two spellings of the same cache give the same key.
  // A missing revision is hashed as empty text. The metric values are no part of the key: a row
  // with the same model, cache, time and revision is a repeat even if its numbers differ.
  const std::string key =
      hex_sha256("jsonl|" + row.model_path + "|" + kv + "|" + row.ts_utc + "|" + row.git_sha.value_or(""));
  if (keys.contains(key)) return false;

  RunRecord r;
  r.backend = "tessel";
  r.model_namespace = std::move(model.model_namespace);
  r.model = std::move(model.model);
  r.weight_quant = std::string(weight);
  r.kv_quant = kv;
  r.ctx_max = kLegacyCtxMax;
  r.prompt = prompt_with_note(prompt, kLegacyPromptNote);
  r.ts_utc = row.ts_utc;
  // The key was made from the revision as written, so the same run read from a clean
  // build's file is still the same run.
  r.git_sha = row.git_sha;
  // The revision "abc1234" becomes "abc1234-dirty"; one that already ends so is not marked twice,
  // and a row without a revision stays without one.
  if (dirty && r.git_sha && !r.git_sha->ends_with(kDirtySuffix)) *r.git_sha += kDirtySuffix;
  r.build_profile = row.build_profile;
  r.hardware_tag = options.hardware_tag;
  r.prompt_tokens = kLegacyPromptTokens;
  r.max_tokens = kMaxTokens;
  r.temperature = 0.0;
  r.seed = 0;
  r.n_warmups = kWarmups;
  r.n_measure = kMeasured;
  r.output_first_64 = first_words(row.first_32_words);
  // Stores the key with the run, placed before the row's own note, which follows after "; ".
  r.notes = std::string(kLegacyKeyMarker) + key + (row.notes ? "; " + *row.notes : "");
  r.metrics.push_back({"decode_tps_warm", row.decode_tps_mean, row.decode_tps_stddev});
  // The mean step time is optional and comes without a deviation; the decode rate is required, so
  // a run has one or two metrics.
  if (row.step_ms_mean) r.metrics.push_back({"step_ms_mean", *row.step_ms_mean, std::nullopt});

  Recorder recorder(conn, options.inserted_by, true);
  TRY(recorder.record_run(r));
  // Added once the run is recorded and not before: after a failure, a later copy of the same row
  // in this pass still gets its chance.
  keys.insert(key);
  return true;
}

}  // namespace tessel::metrics
