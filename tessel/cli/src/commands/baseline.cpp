/*
 * Runs one greedy generation over a prompt file and reports how fast it went. run_baseline reads
 * and tokenizes the prompt, settles how many tokens are kept, loads the model and lets generate
 * time the steps through a callback; compute_phase_timing turns those times into rates. The
 * results leave in a fixed order: a line on the output stream, rows for the metrics recorder, a
 * row in baseline.csv and, when asked for and metrics are in full mode, a run record. A failure at
 * one stage ends the run but does not undo what earlier stages wrote.
 */
#include "tessel/cli/commands/baseline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include "common/fd.h"
#include "common/lazy_log.h"
#include "common/log.h"
#include "common/read_file.h"
#include "common/utf8.h"
#include "tessel/cli/commands/baseline_record.h"
#include "tessel/cli/commands/info.h"
#include "tessel/cli/commands/tool_tokenizer.h"
#include "tessel/core/proc_status.h"
#include "tessel/core/paths.h"
#include "tessel/loader/config.h"
#include "tessel/metrics/mode.h"
#include "tessel/models/arch/loader.h"

namespace tessel::commands {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using common::LogField;

constexpr const char* kTarget = "tessel::commands::baseline";
// Steps whose text makes up the preview. baseline_preview also compares the piece count with it to
// decide on the end mark.
constexpr size_t kPreviewSteps = 50;
// Counted in UTF-8 characters, not bytes, because first_chars does the cutting. The same note goes
// into the metrics rows and the last CSV column.
constexpr size_t kOutputNoteChars = 200;
constexpr size_t kRecordOutputChars = 64;

void info(std::string message, std::vector<LogField> fields = {}) {
  common::log(common::LogLevel::Info, kTarget, std::move(message), std::move(fields));
}

// Clamped at zero, so the rates derived from it never start from a negative time.
double seconds_since(Clock::time_point start) {
  const auto elapsed = Clock::now() - start;
  return elapsed.count() < 0 ? 0.0 : std::chrono::duration<double>(elapsed).count();
}

// What config.json says of the checkpoint for the events and the CSV row; an unreadable
// config leaves "none", "" and 0.
struct ConfigFacts {
  std::optional<loader::ModelConfig> config;
  std::string quant_mode = "none";
  std::string quantization_type;
  uint32_t context_size = 0;
};

// A config that does not load is not an error here: the run has been measured by then, and its
// rows are written with the defaults above.
ConfigFacts config_facts(const fs::path& model) {
  ConfigFacts f;
  auto loaded = loader::load_config(model);
  if (!loaded.ok()) return f;
  f.config = std::move(loaded).value();
  const loader::ModelConfig& c = *f.config;
  f.quant_mode = quant_label(c);
  // The type joins the quantization label and the bit width, so 4 bits give the label followed by
  // " b4". It stays empty when the config has no quantization section.
  if (c.quantization)
    f.quantization_type = f.quant_mode + " b" + std::to_string(c.quantization->bits);
  if (c.text_config && c.text_config->max_position_embeddings) f.context_size = *c.text_config->max_position_embeddings;
  return f;
}

// Opens in append mode, so existing rows are kept and the new one lands at the end; the file is
// created when missing, its folder is not.
CommandResult<void> append_csv_row(const fs::path& csv, const std::string& row) {
  const bool header = baseline_csv_needs_header(csv);
  const int fd = ::open(csv.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return common::fail(CommandError("open " + csv.string() + ": " + std::strerror(errno)));
  // Closes the descriptor on the failure paths. Callers build the strerror text as the argument,
  // so it is read from errno before close can change it.
  auto fail_with = [&](std::string text) {
    ::close(fd);
    return common::fail(CommandError(std::move(text)));
  };
  if (header && !common::write_all(fd, kBaselineCsvHeader)) return fail_with(std::strerror(errno));
  if (!common::write_all(fd, row)) return fail_with("write baseline.csv row: " + std::string(std::strerror(errno)));
  // Close is checked because some file systems report a failed write only at this point. The
  // descriptor is given up either way, so this path does not go through fail_with.
  if (::close(fd) != 0) return common::fail(CommandError("write baseline.csv row: " + std::string(std::strerror(errno))));
  return {};
}

// Times are in seconds from one start taken just before generate_greedy, so loading and tokenizing
// are not in them. A run without a single step leaves both token times at 0.
struct Generation {
  std::vector<models::ProbeStep> steps;
  double first_token_s = 0;
  double last_token_s = 0;
  double total_s = 0;
  uint64_t kv_bytes = 0;
};

CommandResult<Generation> generate(const models::arch::Architecture& model, const tokenizer::Tokenizer& tokenizer,
                                   const std::vector<uint32_t>& ids, const BaselineOptions& o, bool gpu) {
  Generation g;
  std::optional<double> first;
  const auto start = Clock::now();
  // The first call fixes the time to first token and each call overwrites the last one, so after
  // the run the two span the decode phase. The callback captures locals by reference and args
  // holds only its address, so both must outlive generate_greedy.
  models::StepCallback on_step = [&](const models::ProbeStep&) {
    const double at = seconds_since(start);
    if (!first) first = at;
    g.last_token_s = at;
    return std::optional<uint32_t>();
  };
  models::GenerateArgs args;
  args.tokenizer = &tokenizer;
  args.prompt = ids;
  args.max_tokens = o.max_tokens;
  args.device = gpu ? mlx::Device::Gpu : mlx::Device::Cpu;
  // The override is a signed 32-bit value, so a larger request is held at INT32_MAX instead of
  // turning negative in the cast.
  if (o.max_ctx) args.max_ctx_override = static_cast<int32_t>(std::min<uint32_t>(*o.max_ctx, INT32_MAX));
  args.on_step = &on_step;
  auto steps = model.generate_greedy(args, o.kv_quant);
  if (!steps.ok()) return common::fail(CommandError("generate_greedy: " + steps.error().display()));
  // Read before the steps are moved out and the cache size is asked for, so that neither counts as
  // generation time.
  g.total_s = seconds_since(start);
  g.steps = std::move(steps).value();
  g.first_token_s = first.value_or(0.0);
  g.kv_bytes = model.kv_cache_bytes();
  return g;
}

}  // namespace

// Decides how many leading tokens survive. With 5000 tokens and a cap of 4096, a GPU run with
// neither a given cap nor leave to truncate fails; a CPU run, or one with either of those, keeps
// 4096 and logs a warning. A prompt exactly at the cap is kept whole.
CommandResult<size_t> kept_prompt_tokens(size_t n, uint64_t cap, bool cap_given, bool allow_truncate, bool gpu) {
  if (n <= cap) return n;
  if (cap_given || allow_truncate || !gpu) {
    common::log(common::LogLevel::Warn, kTarget, "baseline: prompt truncated to cap",
                {LogField::number("original", n), LogField::number("cap", cap)});
    return static_cast<size_t>(cap);
  }
  const std::string count = std::to_string(n);
  return common::fail(CommandError(
      "prompt has " + count + " tokens, exceeding the default --max-prompt-tokens cap of " + std::to_string(cap) +
      " on --device gpu. Silently truncating would record a shorter run that looks like a full-length measurement. "
      "Pass --max-prompt-tokens " + count + " (or higher) to measure the full prompt, or --allow-truncate to opt "
      "into truncation."));
}

PhaseTiming compute_phase_timing(size_t n_generated, size_t prompt_tokens, double first_token_s, double last_token_s,
                                 double total_s) {
  PhaseTiming t;
  t.overall_tps = total_s > 0 && n_generated > 0 ? static_cast<double>(n_generated) / total_s : 0.0;
  const double decode_span = last_token_s - first_token_s;
  // One token, or steps that all share one time, has no span to divide by, so the overall rate
  // stands in.
  t.decode_tps = decode_span > 0 && n_generated >= 2 ? static_cast<double>(n_generated - 1) / decode_span
                                                      : t.overall_tps;
  t.prefill_tps = first_token_s > 0 && prompt_tokens > 0 ? static_cast<double>(prompt_tokens) / first_token_s : 0.0;
  t.ttft_ms = first_token_s * 1000.0;
  return t;
}

// A failed read gives 0, not an error, so a missing memory figure does not cost the run its
// timings. MB here means 1024 * 1024 bytes.
double peak_rss_mb() {
  auto mem = proc_status::read_proc_mem();
  if (!mem.ok()) return 0.0;
  return static_cast<double>(mem->peak_rss_bytes) / (1024.0 * 1024.0);
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside: say "hi" becomes "say ""hi""". Other text is returned unchanged.
std::string baseline_csv_escape(std::string_view text) {
  if (text.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// A size that cannot be read, as for a file that does not exist yet, counts the same as an empty
// file.
bool baseline_csv_needs_header(const fs::path& csv) {
  std::error_code ec;
  const auto size = fs::file_size(csv, ec);
  return ec || size == 0;
}

// Steps over whole UTF-8 sequences so a cut never splits a character: two characters of "héllo"
// take 1 + 2 = 3 bytes. The final min keeps a sequence cut short at the end of the text from
// pushing the length past it.
std::string first_chars(std::string_view text, size_t n) {
  size_t at = 0;
  for (size_t chars = 0; chars < n && at < text.size(); ++chars) at += common::utf8_sequence_length(text, at);
  return std::string(text.substr(0, std::min(at, text.size())));
}

// Joins at most the first 50 pieces. The end mark is added for 49 pieces or fewer, and an empty
// run gives just the mark; 50 or more get none.
std::string baseline_preview(const std::vector<std::string>& pieces) {
  std::string preview;
  for (size_t i = 0; i < pieces.size() && i < kPreviewSteps; ++i) preview += pieces[i];
  if (pieces.size() < kPreviewSteps) preview += "<EOS>";
  return preview;
}

// The checks on device, prompt and tokenizer come before the model load, so a bad argument fails
// before the costly step. Only the generation call is timed for the token rates; the load has its
// own clock.
CommandResult<void> run_baseline(const BaselineOptions& o, metrics::EventRecorder& recorder, std::ostream& out) {
  if (o.device != "cpu" && o.device != "gpu")
    return common::fail(CommandError("--device must be 'cpu' or 'gpu', got '" + o.device + "'"));
  const bool gpu = o.device == "gpu";
  auto prompt_text = common::read_whole_file(o.prompt);
  if (!prompt_text.ok())
    return common::fail(CommandError("cannot read prompt file " + o.prompt.string() + ": " + prompt_text.error().message()));
  if (!common::is_valid_utf8(*prompt_text))
    return common::fail(
        CommandError("cannot read prompt file " + o.prompt.string() + ": stream did not contain valid UTF-8"));
  auto tokenizer = ToolTokenizer::load(o.model);
  if (!tokenizer.ok()) return common::fail(CommandError("cannot load tokenizer.json: " + tokenizer.error()));
  auto encoded = tokenizer->encode_with_specials(*prompt_text);
  if (!encoded.ok()) return common::fail(CommandError("tokenize prompt: " + encoded.error()));
  std::vector<uint32_t> ids = std::move(encoded).value();
  // The kept count is never above the current size, so resize only drops tokens from the end and
  // adds no padding.
  ids.resize(TRY(kept_prompt_tokens(ids.size(), o.prompt_cap, o.cap_given, o.allow_truncate, gpu)));
  const size_t prompt_tokens = ids.size();
  info("baseline: starting", {{"model", o.model.string()}, {"device", o.device},
                              LogField::number("prompt_tokens", prompt_tokens),
                              LogField::number("max_tokens", o.max_tokens)});

  const auto load_start = Clock::now();
  auto model = models::arch::load_model(o.model, gpu, o.yarn_factor);
  if (!model.ok()) return common::fail(CommandError("arch::load_model: " + model.error().display()));
  const auto load_elapsed = Clock::now() - load_start;
  // Cut to whole milliseconds, so 1234.9 ms is reported as 1234.
  const double load_ms = load_elapsed.count() < 0
                             ? 0.0
                             : static_cast<double>(
                                   std::chrono::duration_cast<std::chrono::milliseconds>(load_elapsed).count());
  info("baseline: model loaded", {LogField::number("load_ms", load_ms)});
  const std::string kv_label = o.kv_explicit ? o.kv_quant.fmt() : "auto";
  COMMON_LOG(common::LogLevel::Debug, kTarget, "decode_loop",
             {LogField::number("prompt_tokens", prompt_tokens), LogField::number("gen_tokens", o.max_tokens),
              {"arch_class", std::string(models::arch::arch_string(model->kind()))}, {"kv_quant", kv_label}});

  const Generation g = TRY(generate(*model, tokenizer->tokenizer(), ids, o, gpu));
  const size_t n_generated = g.steps.size();
  const PhaseTiming timing = compute_phase_timing(n_generated, prompt_tokens, g.first_token_s, g.last_token_s, g.total_s);
  // Read right after generation, before the preview, the config and the records add work of their
  // own.
  const double rss_mb = peak_rss_mb();

  std::vector<std::string> pieces;
  std::vector<uint32_t> generated_ids;
  for (const auto& s : g.steps) {
    pieces.push_back(s.piece);
    generated_ids.push_back(s.token_id);
  }
  const std::string preview = baseline_preview(pieces);
  const std::string output_note = first_chars(preview, kOutputNoteChars);
  // Decoding all ids together gives the logged text; if that fails, the joined pieces are logged
  // instead. The notes and the run record use the preview in both cases.
  auto decoded = tokenizer->tokenizer().decode(generated_ids, true);
  info("baseline: decoded preview", {{"decoded", decoded.ok() ? *decoded : preview}});

  const std::string basename = model_folder_name(o.model);
  // The lambda gives TRY_VOID one result to test. The flush comes before the stream is checked, so
  // a write error held back by buffering shows up here and ends the run before anything is
  // recorded.
  TRY_VOID([&]() -> CommandResult<void> {
    out << "baseline: model=" << basename << "  load=" << fixed_decimals(load_ms, 0) << "ms  ttft_ms="
        << fixed_decimals(timing.ttft_ms, 0) << "  decode_tps=" << fixed_decimals(timing.decode_tps, 3)
        << "  overall_tps=" << fixed_decimals(timing.overall_tps, 3) << "  prefill_tps="
        << fixed_decimals(timing.prefill_tps, 1) << "  prompt_tokens=" << prompt_tokens << "  peak_rss="
        << fixed_decimals(rss_mb, 1) << "MB\n"
        << std::flush;
    if (!out) return common::fail(CommandError("write standard output: " + std::string(std::strerror(EIO))));
    return {};
  }());

  // Printed as measured, but neither the metrics rows, nor baseline.csv, nor a run record take a
  // figure that is not a number.
  TRY_VOID(check_finite_figures("baseline", {{"load_ms", load_ms},
                                            {"ttft_ms", timing.ttft_ms},
                                            {"decode_tps", timing.decode_tps},
                                            {"overall_tps", timing.overall_tps},
                                            {"prefill_tps", timing.prefill_tps},
                                            {"peak_rss_mb", rss_mb}}));
  const std::string path_text = model_path_text(o.model);
  const ConfigFacts facts = config_facts(o.model);
  struct Row {
    const char* op;
    const char* unit;
    double value;
  };
  std::vector<Row> rows = {{"baseline_load_ms", "ms", load_ms},
                           {"baseline_ttft_ms", "ms", timing.ttft_ms},
                           {"baseline_tps", "tok/s", timing.decode_tps},
                           {"baseline_overall_tps", "tok/s", timing.overall_tps},
                           {"baseline_prefill_tps", "tok/s", timing.prefill_tps},
                           {"baseline_prompt_tokens", "count", static_cast<double>(prompt_tokens)},
                           {"baseline_peak_rss_mb", "MB", rss_mb}};
  // A zero cache size gets no row, so readers must accept that this metric can be absent.
  if (g.kv_bytes > 0) rows.push_back({"baseline_kv_cache_bytes", "bytes", static_cast<double>(g.kv_bytes)});
  for (const Row& row : rows) {
    // Stops at the first row that fails; rows already recorded stay, and neither the CSV row nor
    // the run record is written.
    auto recorded = recorder.record({path_text, facts.quant_mode, "baseline", row.op, row.unit, output_note, row.value});
    if (!recorded.ok())
      return common::fail(CommandError("metrics record " + std::string(row.op) + ": " + recorded.error().message()));
  }

  const fs::path csv = (o.metrics_dir ? *o.metrics_dir : paths::metrics_dir()) / "baseline.csv";
  // The fields must keep the column order of kBaselineCsvHeader, which append_csv_row puts at the
  // top of a new file. Free text goes through the escape, while numbers are formatted without
  // commas or quotes and need none.
  const std::string row = baseline_csv_escape(o.run_id) + "," + utc_millis_text(false) + ",tessel," +
                          baseline_csv_escape(basename) + "," + baseline_csv_escape(facts.quantization_type) + "," +
                          std::to_string(facts.context_size) + "," + baseline_csv_escape(o.prompt_label) + "," +
                          baseline_csv_escape(o.device) + "," + std::to_string(prompt_tokens) + "," +
                          fixed_decimals(load_ms, 0) + "," + fixed_decimals(timing.ttft_ms, 0) + "," +
                          fixed_decimals(timing.decode_tps, 3) + "," + fixed_decimals(rss_mb, 1) + "," +
                          baseline_csv_escape(output_note) + "\n";
  TRY_VOID(append_csv_row(csv, row));
  info("baseline: complete",
       {LogField::number("load_ms", load_ms), LogField::number("ttft_ms", timing.ttft_ms),
        LogField::number("tps", timing.decode_tps), LogField::number("prompt_tokens", prompt_tokens),
        LogField::number("n_generated", n_generated), LogField::number("rss_mb", rss_mb)});

  // Without record options the run ends here as a success, with its metrics and CSV rows already
  // written.
  if (!o.record) return {};
  // Any mode other than Full also ends in success: the record is skipped with an event, not an
  // error.
  if (metrics::metrics_mode() != metrics::MetricsMode::Full) {
    info("baseline: observations disabled, no record written");
    return {};
  }
  BaselineMeasurement m;
  m.prompt_label = o.prompt_label;
  m.prompt_text = *prompt_text;
  m.weight_quant = weight_quant_label(facts.config);
  m.load_ms = load_ms;
  m.ttft_ms = timing.ttft_ms;
  m.decode_tps = timing.decode_tps;
  m.overall_tps = timing.overall_tps;
  m.prefill_tps = timing.prefill_tps;
  m.peak_rss_mb = rss_mb;
  m.prompt_tokens = prompt_tokens;
  m.max_tokens = o.max_tokens;
  m.n_generated = n_generated;
  m.output_first_64 = first_chars(preview, kRecordOutputChars);
  m.kv_cache_bytes = g.kv_bytes;
  const nlohmann::ordered_json record = TRY(build_run_record(o.run_id, o.model, *o.record, m));
  return file_run_record(record, baseline_buffer_file_name(), o.filing ? *o.filing : RecordFiling::home(),
                         "baseline", kTarget);
}

}  // namespace tessel::commands
