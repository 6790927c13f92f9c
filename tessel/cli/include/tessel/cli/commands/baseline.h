#pragma once
// `tessel baseline`: the developer benchmark of one model folder without the server. One
// prompt, one load, one greedy generation; load time, time to first token, the prefill, decode
// and overall rates and the process's peak resident size, printed as one summary line,
// recorded as events, appended to metrics/baseline.csv and, with --record, filed as a run
// record (baseline_record.h).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessel/cli/commands/command_error.h"
#include "tessel/cli/commands/tool_records.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/metrics/events.h"

namespace tessel::commands {

// The prompt length refused on the GPU unless the caller opts into truncation.
inline constexpr uint64_t kBaselinePromptCap = 65536;

// What a --record run adds to its record.
struct BaselineRecordOptions {
  std::optional<nlohmann::ordered_json> prompt_body;  // a long-context prompt file's body
  kv_quant::KvQuant kv_quant;                         // the type the generation ran with
  std::optional<std::string> label;                   // --label
  std::optional<std::string> prompt_name;             // "longctx_4k"
  int64_t ctx_max = 4096;
  std::optional<std::string> git_sha;
};

struct BaselineOptions {
  std::filesystem::path model;
  std::filesystem::path prompt;
  std::string device = "gpu";
  uint32_t max_tokens = 32;
  std::string run_id;
  std::string prompt_label;
  // The generation's cache type; when not chosen on the command line it is the architecture's
  // default, logged as "auto".
  kv_quant::KvQuant kv_quant;
  bool kv_explicit = false;
  std::optional<uint32_t> max_ctx;
  uint64_t prompt_cap = kBaselinePromptCap;
  bool cap_given = false;
  bool allow_truncate = false;
  std::optional<float> yarn_factor;
  std::optional<BaselineRecordOptions> record;
  std::optional<std::filesystem::path> metrics_dir;  // of baseline.csv; absent: the home's
  std::optional<RecordFiling> filing;                // absent: the home's
};

// Runs the command; the summary line goes to `out`.
CommandResult<void> run_baseline(const BaselineOptions& options, metrics::EventRecorder& recorder, std::ostream& out);

// The prompt ids kept: all of them up to the cap; beyond it the first `cap` when the caller
// opted in (a given cap, --allow-truncate or the CPU), else the refusal naming the fix.
CommandResult<size_t> kept_prompt_tokens(size_t n, uint64_t cap, bool cap_given, bool allow_truncate, bool gpu);

struct PhaseTiming {
  double ttft_ms = 0;
  double decode_tps = 0;
  double overall_tps = 0;
  double prefill_tps = 0;
};

// Rates of one generation timed from just before the call: the first and the last step's
// seconds and the whole call's.
PhaseTiming compute_phase_timing(size_t n_generated, size_t prompt_tokens, double first_token_s, double last_token_s,
                                 double total_s);

// The process's peak resident size so far (VmHWM) in megabytes; 0 when it cannot be read.
double peak_rss_mb();

// One CSV field: quoted, with quotes doubled, when it holds a comma, a quote or a line break.
std::string baseline_csv_escape(std::string_view text);

// The header line of baseline.csv, and whether a file of that state needs it first.
inline constexpr std::string_view kBaselineCsvHeader =
    "run_id,timestamp_utc,backend,model_basename,quantization_type,context_size,prompt,device,prompt_tokens,load_ms,"
    "ttft_ms,tps,peak_rss_mb,output_first_50\n";
bool baseline_csv_needs_header(const std::filesystem::path& csv);

// The text pieces of the first 50 steps, with "<EOS>" after them when fewer were generated.
std::string baseline_preview(const std::vector<std::string>& pieces);
// The first `n` characters (code points) of a text.
std::string first_chars(std::string_view text, size_t n);

}  // namespace tessel::commands
