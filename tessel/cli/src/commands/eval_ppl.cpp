/*
 * Measures the perplexity of a text corpus under a model, prints the figures as one JSON line and,
 * when asked to, files them as a run record. run_ppl drives the whole path: it checks the flags,
 * tokenizes the corpus, loads the model, scores it, prints the summary and hands the figures to
 * build_ppl_run_record. The cheap checks come before the slow load and scoring, so a bad flag or
 * corpus ends the run early. The corpus label does double duty, as it picks the metric the result
 * is stored under and, when empty, turns recording off.
 */
#include "tessel/cli/commands/eval_ppl.h"

#include <chrono>
#include <limits>
#include <utility>

#include "common/json_write.h"
#include "common/log.h"
#include "common/read_file.h"
#include "common/utf8.h"
#include "tessel/cli/commands/flag_resolution.h"
#include "tessel/metrics/identity.h"
#include "tessel/metrics/ingest.h"
#include "tessel/metrics/mode.h"
#include "tessel/metrics/registry.h"
#include "tessel/metrics/schema.h"
#include "tessel/models/arch/loader.h"
#include "tessel/models/arch/ppl_model.h"

namespace tessel::commands {
namespace {

constexpr const char* kTarget = "tessel::commands::eval";
using Clock = std::chrono::steady_clock;

CommandError error(std::string message) { return CommandError(std::move(message)); }

void info(std::string message, std::vector<common::LogField> fields = {}) {
  common::log(common::LogLevel::Info, kTarget, std::move(message), std::move(fields));
}

// Drops the fraction, so 1.9 ms is reported as 1, while the return type is double because the
// figures go into metric values.
double whole_ms_since(Clock::time_point start) {
  const auto elapsed = Clock::now() - start;
  if (elapsed.count() < 0) return 0.0;
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The registry's perplexity metrics are the ones measured in "ppl"; the others a run records
// (ppl_mean_nll and the like) must not take a corpus's perplexity.
bool is_perplexity_metric(std::string_view name) {
  // A name the registry does not know makes the lookup fail, which counts as "no" here and not as
  // an error.
  auto unit = metrics::lookup(name);
  return unit.ok() && unit->unit == "ppl";
}

std::string join(const std::vector<std::string_view>& items) {
  std::string out;
  for (std::string_view item : items) out += (out.empty() ? "" : ", ") + std::string(item);
  return out;
}

// Reads the corpus, tokenizes it and applies the cap.
CommandResult<std::vector<uint32_t>> corpus_ids(const PplOptions& o) {
  auto text = common::read_whole_file(o.text_file);
  if (!text.ok()) return common::fail(error("cannot read text file " + o.text_file.string() + ": " + text.error().message()));
  // The file is read as raw bytes, so the encoding is checked here, before the tokenizer is loaded
  // or sees the text.
  if (!common::is_valid_utf8(*text))
    return common::fail(error("cannot read text file " + o.text_file.string() + ": stream did not contain valid UTF-8"));
  auto tokenizer = ToolTokenizer::load(o.model);
  if (!tokenizer.ok()) return common::fail(error("cannot load tokenizer.json: " + tokenizer.error()));
  auto encoded = tokenizer->encode_with_specials(*text);
  if (!encoded.ok()) return common::fail(error("tokenize corpus: " + encoded.error()));
  std::vector<uint32_t> ids = std::move(encoded).value();
  // A cap of 0 means no cap. With 5000 tokens, a cap of 1000 keeps the first 1000, and a cap of
  // 5000 or more changes nothing.
  if (o.max_tokens > 0 && o.max_tokens < ids.size()) {
    info("ppl: corpus token count capped by --max-tokens",
         {common::LogField::number("original", ids.size()), common::LogField::number("cap", o.max_tokens)});
    ids.resize(o.max_tokens);
  }
  // Perplexity scores a token given those before it, so a single token leaves nothing to score.
  // The test follows the cap, so --max-tokens 1 ends up here as well.
  if (ids.size() < 2)
    return common::fail(error("corpus has only " + std::to_string(ids.size()) + " tokens after tokenization -- need >=2"));
  return ids;
}

// A bare cast would wrap, turning 4294967296 into 0; this gives 4294967295 instead.
uint32_t saturate_u32(uint64_t value) {
  return static_cast<uint32_t>(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
}

// run_ppl asks this both before scoring and before filing, so the early check of the corpus label
// covers just those runs that go on to write a record.
bool records_runs(const PplOptions& o) {
  return !o.corpus.empty() && metrics::metrics_mode() == metrics::MetricsMode::Full;
}

}  // namespace

// Removes hyphens and leaves the other characters and their case alone: "my-corpus" gives
// "ppl_mycorpus". check_recordable_corpus and the record both build the name here, so the metric
// that was checked is the one that is written.
std::string ppl_metric_name(std::string_view corpus) {
  std::string name = "ppl_";
  for (char c : corpus)
    if (c != '-') name += c;
  return name;
}

CommandResult<void> check_recordable_corpus(std::string_view corpus) {
  const std::string metric = ppl_metric_name(corpus);
  if (is_perplexity_metric(metric)) return {};
  std::vector<std::string_view> recordable;
  // substr(4) cuts off "ppl_" to turn a metric name back into a corpus label. This relies on each
  // metric measured in "ppl" having that prefix; one named otherwise would be listed with its
  // first four characters missing.
  for (const metrics::MetricSpec& spec : metrics::METRIC_REGISTRY)
    if (spec.unit == "ppl") recordable.push_back(spec.name.substr(4));
  return common::fail(error("--corpus '" + std::string(corpus) + "' cannot be recorded: the metric registry has no " +
                            "perplexity metric " + metric + " (corpora it can record: " + join(recordable) +
                            "; a \"-\" in the label is ignored). Pass --corpus \"\" to measure without recording"));
}

// Builds the JSON record of one finished scoring. It fails, without a partial record, when the
// model path does not resolve or split, the clock cannot be read, a figure is not finite or the
// identity stamp fails.
CommandResult<nlohmann::ordered_json> build_ppl_run_record(const PplRunInputs& in) {
  std::error_code ec;
  // Resolves links and relative parts first, because the namespace and model name are taken from
  // the path text, and a path such as "." would hold neither. The path must exist.
  const std::filesystem::path canonical = std::filesystem::canonical(in.model, ec);
  if (ec) return common::fail(error("canonicalize " + in.model.string() + ": " + ec.message()));
  const std::string path_text = common::utf8_lossy(canonical.string());
  auto split = metrics::split_model_path(path_text);
  if (!split.ok()) return common::fail(error("split_model_path(" + path_text + "): " + split.error().message()));
  auto now = metrics::now_iso8601();
  if (!now.ok()) return common::fail(error(now.error().message()));

  const std::string window = std::to_string(in.ctx_window);
  const std::string stride = std::to_string(in.stride);
  // JSON has no form for NaN or infinity, so such a figure has to stop the record here. The token
  // and window counts are left out of the check, since a count cannot take those values.
  TRY_VOID(check_finite_figures("ppl", {{ppl_metric_name(in.corpus), in.report.ppl},
                                       {"ppl_mean_nll", in.report.mean_nll},
                                       {"ppl_score_ms", in.score_ms},
                                       {"model_load_ms", in.load_ms}}));
  auto metric = [](std::string name, double value) {
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    m["name"] = std::move(name);
    m["value"] = value;
    return m;
  };

  nlohmann::ordered_json r = nlohmann::ordered_json::object();
  r["schema_version"] = 1;
  r["model_namespace"] = split->model_namespace;
  r["model"] = split->model;
  r["weight_quant"] = in.weight_quant;
  r["kv_quant"] = "none";
  r["ctx_max"] = in.ctx_window;
  // For corpus "my-corpus", window 2048 and stride 512 the name is "my-corpus_ctx2048_stride512".
  // The label keeps its hyphen here, unlike in the metric name, and window and stride are part of
  // the name so that runs with other settings stay apart.
  r["prompt"] = {{"name", in.corpus + "_ctx" + window + "_stride" + stride},
                 {"body", "ppl-corpus:" + in.corpus + ":ctx=" + window + ":stride=" + stride}};
  r["ts_utc"] = *now;
  r["prompt_tokens"] = in.n_tokens;
  // Scoring generates no text, so the fields about generation hold fixed values: no new tokens,
  // temperature 0, no warm-ups, one measurement and an empty output.
  r["max_tokens"] = 0;
  r["temperature"] = 0.0;
  r["n_warmups"] = 0;
  r["n_measure"] = 1;
  r["output_first_64"] = "";
  r["notes"] = "corpus=" + in.corpus + " ctx_window=" + window + " stride=" + stride;
  r["description"] = "ppl " + in.run_id;
  r["metrics"] = nlohmann::ordered_json::array({
      metric(ppl_metric_name(in.corpus), in.report.ppl),
      metric("ppl_mean_nll", in.report.mean_nll),
      metric("ppl_scored_tokens", static_cast<double>(in.report.scored_tokens)),
      metric("ppl_windows", static_cast<double>(in.report.windows)),
      metric("ppl_score_ms", in.score_ms),
      metric("model_load_ms", in.load_ms),
  });
  if (auto stamped = metrics::RunIdentity::get().stamp_json(r); !stamped.ok())
    return common::fail(error(stamped.error().message()));
  // Assigned after the stamp, so this value stands whatever the stamp may have put under the same
  // key.
  r["git_sha"] = git_sha_value(in.git_sha);
  return r;
}

CommandResult<void> run_ppl(const PplOptions& o, const std::string& run_id, std::ostream& out) {
  auto device = parse_device(o.device);
  if (!device.ok()) return common::fail(error(device.error()));
  // Before minutes of scoring: a record of this corpus could never be stored.
  if (records_runs(o)) TRY_VOID(check_recordable_corpus(o.corpus));
  // Runs before the model load, so an unreadable or too short corpus does not cost a load.
  const std::vector<uint32_t> ids = TRY(corpus_ids(o));
  info("ppl: tokenization complete; loading model",
       {common::LogField::number("n_tokens", ids.size()), common::LogField::number("ctx_window", o.ctx_window),
        common::LogField::number("stride", o.stride)});

  const auto load_start = Clock::now();
  auto model = models::arch::load_model(o.model, *device == mlx::Device::Gpu);
  if (!model.ok()) return common::fail(error("arch::load_model: " + model.error().display()));
  const double load_ms = whole_ms_since(load_start);
  const std::string arch(models::arch::arch_string(model->kind()));
  info("ppl: model loaded", {common::LogField::number("load_ms", load_ms), {"arch", arch}});

  // Timed apart from the load. The span includes building the scorer, and it is read after the
  // error check, so a failed scoring reports no time.
  const auto score_start = Clock::now();
  auto scorer = models::arch::ppl_model_of(*model);
  // Window and stride are wider in the options than the scorer accepts, so they are capped instead
  // of wrapped. The summary and the record show the values as given.
  auto scored = models::compute_ppl(*scorer, ids, saturate_u32(o.ctx_window), saturate_u32(o.stride), *device);
  if (!scored.ok()) {
    if (scored.error().kind() == models::PplError::Kind::UnsupportedArch)
      return common::fail(error("ppl: arch '" + scorer->arch_name() +
                                "' is not supported by the perplexity scorer (supported in this build: " +
                                join(models::arch::ppl_supported_archs()) + ")"));
    return common::fail(error("ppl: " + scored.error().display()));
  }
  const double score_ms = whole_ms_since(score_start);
  const models::PplReport& report = *scored;
  info("ppl: scoring complete",
       {common::LogField::number("ppl", report.ppl), common::LogField::number("mean_nll", report.mean_nll),
        common::LogField::number("scored_tokens", report.scored_tokens),
        common::LogField::number("windows", report.windows), common::LogField::number("score_ms", score_ms)});

  nlohmann::ordered_json summary = nlohmann::ordered_json::object();
  // The line is printed before the check for finite figures, so a failed scoring still shows its
  // counts and times, with null in place of a perplexity or mean that has no JSON number.
  summary["ppl"] = number_or_null(report.ppl);
  summary["mean_nll"] = number_or_null(report.mean_nll);
  summary["scored_tokens"] = report.scored_tokens;
  summary["windows"] = report.windows;
  summary["ctx_window"] = o.ctx_window;
  summary["stride"] = o.stride;
  summary["n_tokens"] = ids.size();
  summary["corpus"] = o.corpus;
  summary["model"] = common::utf8_lossy(o.model.string());
  summary["arch"] = arch;
  summary["load_ms"] = load_ms;
  summary["score_ms"] = score_ms;
  out << common::json::dump(summary) << "\n" << std::flush;
  // A perplexity that is not a number is a failed scoring, recorded or not.
  TRY_VOID(check_finite_figures("ppl", {{"ppl", report.ppl}, {"mean_nll", report.mean_nll}}));

  if (o.corpus.empty()) return {};
  if (!records_runs(o)) {
    info("ppl: observations disabled, no record written");
    return {};
  }
  // The config serves only to label the weight quantization. If it cannot be read the label is
  // made from an empty optional, and the measurement is not lost.
  std::optional<loader::ModelConfig> config;
  if (auto loaded = loader::load_config(o.model); loaded.ok()) config = std::move(loaded).value();

  PplRunInputs inputs;
  inputs.run_id = run_id;
  inputs.model = o.model;
  inputs.corpus = o.corpus;
  inputs.ctx_window = o.ctx_window;
  inputs.load_ms = load_ms;
  inputs.score_ms = score_ms;
  inputs.stride = o.stride;
  inputs.n_tokens = ids.size();
  inputs.report = report;
  inputs.weight_quant = weight_quant_label(config);
  inputs.git_sha = o.git_sha;
  const nlohmann::ordered_json record = TRY(build_ppl_run_record(inputs));
  // A filing given in the options replaces the default one under home, so a caller can direct the
  // record elsewhere.
  return file_run_record(record, ppl_buffer_file_name(), o.filing ? *o.filing : RecordFiling::home(), "ppl", kTarget);
}

}  // namespace tessel::commands
