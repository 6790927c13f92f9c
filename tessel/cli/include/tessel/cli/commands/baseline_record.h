#pragma once
// The run record of a `baseline --record` run, and the long-context prompt files a run can
// take its prompt from (`--prompt-tokens N`: longctx_<N/1024>k.json in the prompts folder).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "tessel/cli/commands/baseline.h"
#include "tessel/cli/commands/command_error.h"
#include "tessel/cli/commands/flag_resolution.h"
#include "tessel/cli/records.h"

namespace tessel::commands {

// What one run measured and generated, as the record states it.
struct BaselineMeasurement {
  std::string prompt_label;
  std::string prompt_text;  // the whole prompt file
  std::string weight_quant;
  double load_ms = 0;
  double ttft_ms = 0;
  double decode_tps = 0;
  double overall_tps = 0;
  double prefill_tps = 0;
  double peak_rss_mb = 0;
  uint64_t prompt_tokens = 0;
  uint32_t max_tokens = 0;
  uint64_t n_generated = 0;
  std::string output_first_64;
  uint64_t kv_cache_bytes = 0;
};

// "label={}" and "early_stop=true n_generated={}" (when fewer steps than the budget), joined
// by "; "; empty when neither applies.
std::string baseline_notes(const std::optional<std::string>& label, uint64_t n_generated, uint32_t max_tokens);

// The record, identity stamped, git_sha last.
CommandResult<nlohmann::ordered_json> build_run_record(const std::string& run_id, const std::filesystem::path& model,
                                                       const BaselineRecordOptions& options,
                                                       const BaselineMeasurement& measured);

// --prompts-dir when given; else the first "prompts" folder holding longctx_4k.json from the
// working folder up; else the prompts folder beside the binary when it holds one; else the
// relative "prompts".
std::filesystem::path find_prompts_dir(const std::optional<std::filesystem::path>& given);

// The file of `--prompt-tokens n` and its prompt name ("longctx_4k"), or the error that names
// the files the folder has.
CommandResult<std::pair<std::filesystem::path, std::string>> resolve_prompt_tokens_file(
    const std::filesystem::path& prompts_dir, uint32_t n);

// A long-context prompt file read whole: its text, and the body a record stores (the array
// under "messages" of an object, else the whole document).
struct LongContextPrompt {
  std::string text;
  nlohmann::ordered_json body;
};
CommandResult<LongContextPrompt> read_long_context_prompt(const std::filesystem::path& file);

// The run's inputs from its command line and the resolved model flags: the cap, the prompt
// file (a long-context one with --prompt-tokens), the prompt label, and with --record the
// record's options (ctx_max: --max-ctx, else text_config's max_position_embeddings, else 4096).
CommandResult<BaselineOptions> prepare_baseline(const cli::Baseline& command, const ResolvedModelFlags& flags,
                                                const std::string& run_id);

}  // namespace tessel::commands
