#include "tessel/cli/commands/eval_ppl.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <system_error>
#include <utility>

#include "common/json_write.h"
#include "common/log.h"
#include "common/random.h"
#include "common/read_file.h"
#include "common/utf8.h"
#include "tessel/cli/commands/flag_resolution.h"
#include "tessel/core/paths.h"
#include "tessel/metrics/identity.h"
#include "tessel/metrics/ingest.h"
#include "tessel/metrics/mode.h"
#include "tessel/metrics/recorder.h"
#include "tessel/metrics/schema.h"
#include "tessel/models/arch/loader.h"
#include "tessel/models/arch/ppl_model.h"
#include "tessel/tokenizer/tokenizer.h"

namespace tessel::commands {
namespace {

constexpr const char* kTarget = "tessel::commands::eval";
using Clock = std::chrono::steady_clock;

CommandError error(std::string message) { return CommandError(std::move(message)); }

void info(std::string message, std::vector<common::LogField> fields = {}) {
  common::log(common::LogLevel::Info, kTarget, std::move(message), std::move(fields));
}

double whole_ms_since(Clock::time_point start) {
  const auto elapsed = Clock::now() - start;
  if (elapsed.count() < 0) return 0.0;
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

nlohmann::ordered_json number_or_null(double value) {
  return std::isfinite(value) ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
}

// 20260115T093012.345: the UTC time with milliseconds, fixed width.
std::string compact_utc_millis() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis < 0 ? millis + 1000 : millis));
  return buf;
}

std::string hyphenated_uuid() {
  const std::string hex = common::uuid_v4_hex();
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

bool only_blanks(std::string_view text) {
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

// The ids a post-processor item names: a special token's ids from the processor's table.
void append_special(const nlohmann::json& processor, const std::string& name, std::vector<uint32_t>& out) {
  auto table = processor.find("special_tokens");
  if (table == processor.end() || !table->is_object()) return;
  auto entry = table->find(name);
  if (entry == table->end() || !entry->is_object()) return;
  auto ids = entry->find("ids");
  if (ids == entry->end() || !ids->is_array()) return;
  for (const auto& id : *ids)
    if (id.is_number_unsigned()) out.push_back(id.get<uint32_t>());
}

// A [token, id] pair of the BERT and RoBERTa processors.
void append_pair(const nlohmann::json& processor, const char* key, std::vector<uint32_t>& out) {
  auto pair = processor.find(key);
  if (pair != processor.end() && pair->is_array() && pair->size() == 2 && (*pair)[1].is_number_unsigned())
    out.push_back((*pair)[1].get<uint32_t>());
}

void surround(const nlohmann::json& processor, std::vector<uint32_t>& ids) {
  if (!processor.is_object()) return;
  const std::string type = processor.value("type", "");
  if (type == "Sequence") {
    auto inner = processor.find("processors");
    if (inner != processor.end() && inner->is_array())
      for (const auto& p : *inner) surround(p, ids);
    return;
  }
  std::vector<uint32_t> out;
  if (type == "TemplateProcessing") {
    auto single = processor.find("single");
    if (single == processor.end() || !single->is_array()) return;
    for (const auto& item : *single) {
      if (!item.is_object()) continue;
      if (item.contains("Sequence")) {
        out.insert(out.end(), ids.begin(), ids.end());
      } else if (auto special = item.find("SpecialToken"); special != item.end() && special->is_object()) {
        append_special(processor, special->value("id", ""), out);
      }
    }
  } else if (type == "BertProcessing" || type == "RobertaProcessing") {
    append_pair(processor, "cls", out);
    out.insert(out.end(), ids.begin(), ids.end());
    append_pair(processor, "sep", out);
  } else {
    return;  // ByteLevel and the others add no tokens
  }
  ids = std::move(out);
}

// Reads the corpus, tokenizes it and applies the cap.
CommandResult<std::vector<uint32_t>> corpus_ids(const PplOptions& o) {
  auto text = common::read_whole_file(o.text_file);
  if (!text.ok()) return common::fail(error("cannot read text file " + o.text_file.string() + ": " + text.error().message()));
  if (!common::is_valid_utf8(*text))
    return common::fail(error("cannot read text file " + o.text_file.string() + ": stream did not contain valid UTF-8"));
  const std::filesystem::path tokenizer_file = o.model / "tokenizer.json";
  auto tokenizer = tokenizer::Tokenizer::from_file(tokenizer_file);
  if (!tokenizer.ok()) return common::fail(error("cannot load tokenizer.json: " + tokenizer.error().message));
  auto encoded = (*tokenizer)->encode(*text);
  if (!encoded.ok()) return common::fail(error("tokenize corpus: " + encoded.error().message));
  std::vector<uint32_t> ids = std::move(encoded).value();
  // The tokenizer file parsed above, so it reads again; only its post-processor is used here.
  if (auto doc_text = common::read_whole_file(tokenizer_file); doc_text.ok()) {
    const nlohmann::json doc = nlohmann::json::parse(*doc_text, nullptr, false);
    if (!doc.is_discarded()) ids = with_post_processor(doc, std::move(ids));
  }
  if (o.max_tokens > 0 && o.max_tokens < ids.size()) {
    info("ppl: corpus token count capped by --max-tokens",
         {common::LogField::number("original", ids.size()), common::LogField::number("cap", o.max_tokens)});
    ids.resize(o.max_tokens);
  }
  if (ids.size() < 2)
    return common::fail(error("corpus has only " + std::to_string(ids.size()) + " tokens after tokenization -- need >=2"));
  return ids;
}

uint32_t saturate_u32(uint64_t value) {
  return static_cast<uint32_t>(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
}

// Writes the record into the buffer and then into runs.db when the database takes it.
CommandResult<void> file_record(const nlohmann::ordered_json& record) {
  const std::filesystem::path buffer = TRY(write_ppl_buffer_record(record, paths::ingest_buffer_dir()));
  info("ppl: wrote \xC2\xA7" "8.5 ingest record", {{"path", buffer.string()}});
  auto conn = metrics::schema::open(paths::metrics_db_path());
  if (!conn.ok()) {
    common::log(common::LogLevel::Warn, kTarget, "ppl: cannot open metrics DB; leaving buffer file for replay",
                {{"error", conn.error().message()}, {"buffer", buffer.string()}});
    return {};
  }
  auto run = metrics::RunRecord::from_json_value(record);
  if (!run.ok()) return common::fail(error("deserialize RunRecord: " + run.error().text()));
  metrics::Recorder recorder(*conn, metrics::inserted_by_for("tessel-cli"), false);
  auto outcome = recorder.record_run(*run);
  if (!outcome.ok()) {
    common::log(common::LogLevel::Warn, kTarget, "ppl: inline ingest failed; leaving buffer file for replay",
                {{"error", outcome.error().message()}, {"buffer", buffer.string()}});
    return {};
  }
  info("ppl: ingested record into runs.db",
       {{"run_id", outcome->run_id}, common::LogField::number("inserted", outcome->observation_ids.size())});
  std::error_code ignored;
  std::filesystem::remove(buffer, ignored);
  return {};
}

}  // namespace

std::vector<uint32_t> with_post_processor(const nlohmann::json& tokenizer_doc, std::vector<uint32_t> ids) {
  if (!tokenizer_doc.is_object()) return ids;
  auto processor = tokenizer_doc.find("post_processor");
  if (processor != tokenizer_doc.end()) surround(*processor, ids);
  return ids;
}

std::string weight_quant_label(const std::optional<loader::ModelConfig>& config) {
  if (!config || !config->quantization) return "bf16";
  const loader::QuantConfig& q = *config->quantization;
  if (q.mode && (*q.mode == "mxfp8" || *q.mode == "mxfp4" || *q.mode == "nvfp4")) return *q.mode;
  return std::to_string(q.bits) + "bit";
}

CommandResult<nlohmann::ordered_json> build_ppl_run_record(const PplRunInputs& in) {
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(in.model, ec);
  if (ec) return common::fail(error("canonicalize " + in.model.string() + ": " + ec.message()));
  const std::string path_text = common::utf8_lossy(canonical.string());
  auto split = metrics::split_model_path(path_text);
  if (!split.ok()) return common::fail(error("split_model_path(" + path_text + "): " + split.error().message()));
  auto now = metrics::now_iso8601();
  if (!now.ok()) return common::fail(error(now.error().message()));

  std::string metric_name = "ppl_";
  for (char c : in.corpus)
    if (c != '-') metric_name += c;
  const std::string window = std::to_string(in.ctx_window);
  const std::string stride = std::to_string(in.stride);
  auto metric = [](std::string name, double value) {
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    m["name"] = std::move(name);
    m["value"] = number_or_null(value);
    return m;
  };

  nlohmann::ordered_json r = nlohmann::ordered_json::object();
  r["schema_version"] = 1;
  r["model_namespace"] = split->model_namespace;
  r["model"] = split->model;
  r["weight_quant"] = in.weight_quant;
  r["kv_quant"] = "none";
  r["ctx_max"] = in.ctx_window;
  r["prompt"] = {{"name", in.corpus + "_ctx" + window + "_stride" + stride},
                 {"body", "ppl-corpus:" + in.corpus + ":ctx=" + window + ":stride=" + stride}};
  r["ts_utc"] = *now;
  r["prompt_tokens"] = in.n_tokens;
  r["max_tokens"] = 0;
  r["temperature"] = 0.0;
  r["n_warmups"] = 0;
  r["n_measure"] = 1;
  r["output_first_64"] = "";
  r["notes"] = "corpus=" + in.corpus + " ctx_window=" + window + " stride=" + stride;
  r["description"] = "ppl " + in.run_id;
  r["metrics"] = nlohmann::ordered_json::array({
      metric(metric_name, in.report.ppl),
      metric("ppl_mean_nll", in.report.mean_nll),
      metric("ppl_scored_tokens", static_cast<double>(in.report.scored_tokens)),
      metric("ppl_windows", static_cast<double>(in.report.windows)),
      metric("ppl_score_ms", in.score_ms),
      metric("model_load_ms", in.load_ms),
  });
  if (auto stamped = metrics::RunIdentity::get().stamp_json(r); !stamped.ok())
    return common::fail(error(stamped.error().message()));
  r["git_sha"] = in.git_sha && !only_blanks(*in.git_sha) ? nlohmann::ordered_json(*in.git_sha)
                                                          : nlohmann::ordered_json(nullptr);
  return r;
}

CommandResult<std::filesystem::path> write_ppl_buffer_record(const nlohmann::ordered_json& record,
                                                             const std::filesystem::path& buffer_dir) {
  std::error_code ec;
  std::filesystem::create_directories(buffer_dir, ec);
  if (ec) return common::fail(error("create " + buffer_dir.string() + ": " + ec.message()));
  const std::filesystem::path path = buffer_dir / (compact_utc_millis() + "-" + hyphenated_uuid() + ".json");
  const std::string text = common::json::dump(record, 2);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (file) file.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (file) file.flush();
  if (!file) {
    const std::error_code why(errno != 0 ? errno : EIO, std::generic_category());
    return common::fail(error("write " + path.string() + ": " + why.message()));
  }
  return path;
}

CommandResult<void> run_ppl(const PplOptions& o, const std::string& run_id, std::ostream& out) {
  auto device = parse_device(o.device);
  if (!device.ok()) return common::fail(error(device.error()));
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

  const auto score_start = Clock::now();
  auto scorer = models::arch::ppl_model_of(*model);
  auto scored = models::compute_ppl(*scorer, ids, saturate_u32(o.ctx_window), saturate_u32(o.stride), *device);
  if (!scored.ok()) {
    if (scored.error().kind() == models::PplError::Kind::UnsupportedArch)
      return common::fail(error("ppl: arch '" + scorer->arch_name() +
                                "' is not yet supported by the perplexity scorer (Qwen3 only; see "
                                "crates/tessel-models/src/ppl)"));
    return common::fail(error("ppl: " + scored.error().display()));
  }
  const double score_ms = whole_ms_since(score_start);
  const models::PplReport& report = *scored;
  info("ppl: scoring complete",
       {common::LogField::number("ppl", report.ppl), common::LogField::number("mean_nll", report.mean_nll),
        common::LogField::number("scored_tokens", report.scored_tokens),
        common::LogField::number("windows", report.windows), common::LogField::number("score_ms", score_ms)});

  nlohmann::ordered_json summary = nlohmann::ordered_json::object();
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

  if (o.corpus.empty()) return {};
  if (metrics::metrics_mode() != metrics::MetricsMode::Full) {
    info("ppl: observations disabled, no record written");
    return {};
  }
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
  return file_record(record);
}

}  // namespace tessel::commands
