#pragma once
// `tessel kv-calibrate`: calibration files for a model folder. The weight-norm recipes (turbo2 …
// turboquant35) write kv_calib.json from the K and V projection weights alone; the head-budget
// recipes run a Qwen3 model over a prompt set and write head_budgets.json: v1 from key norms
// (head_budget, k_norm_proxy), v2 from softmax attention mass (softmax_mass).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/cli/commands/command_error.h"
#include "tessel/cli/commands/tool_tokenizer.h"
#include "tessel/loader/head_budgets.h"
#include "tessel/models/arch/architecture.h"
#include "tessel/models/qwen3/model.h"

namespace tessel::commands {

inline constexpr uint32_t kDefaultMassBudgetFloor = 16;
inline constexpr float kDefaultMassThreshold = 0.95f;

// Where a run's side effects go; tests point them elsewhere.
struct CalibrationEnv {
  std::ostream* out = nullptr;               // the printed lines (null: standard output)
  std::optional<std::filesystem::path> claim_file;  // the GPU claim of the model load (null: port 0's)
};

struct KvCalibrateOptions {
  std::filesystem::path model;
  std::string recipe;
  std::optional<std::filesystem::path> out;
  std::optional<std::filesystem::path> prompts;
  std::optional<float> mass_threshold;
  uint32_t target_mass_budget_floor = kDefaultMassBudgetFloor;
};

// Routes the recipe and runs it.
CommandResult<void> run_kv_calibrate(const KvCalibrateOptions& options, const CalibrationEnv& env = {});

// The weight-norm recipes: kv_calib.json, by default in the model folder. Every failure reads
// "kv-calibrate: <cause>".
CommandResult<void> run_weight_norm(const KvCalibrateOptions& options, std::ostream& out);

// The recipes that run the model.
CommandResult<void> run_head_budget(const std::filesystem::path& model, const std::optional<std::filesystem::path>& out,
                                    const std::optional<std::filesystem::path>& prompts, float mass_threshold,
                                    const CalibrationEnv& env = {});
CommandResult<void> run_softmax_mass(const std::filesystem::path& model,
                                     const std::optional<std::filesystem::path>& out,
                                     const std::optional<std::filesystem::path>& prompts, float mass_threshold,
                                     uint32_t floor, const CalibrationEnv& env = {});

// ---- What both budget recipes share ----

struct PromptSet {
  uint32_t version = 0;
  std::string description;
  std::vector<std::string> prompts;
};
common::Result<PromptSet, std::string> parse_prompt_set(std::string_view text);

// The prompt file read whole (its bytes are hashed) and parsed; "read prompts file {}" or
// "parse prompts file {}" with the cause.
struct LoadedPromptSet {
  std::string bytes;
  PromptSet set;
};
CommandResult<LoadedPromptSet> read_prompt_set(const std::filesystem::path& path);

// prompts/<file_name> in the working folder or the nearest of its ancestors holding one as a
// regular file, else <model_dir>/<file_name>, else the prompts folder beside the binary;
// nothing when none exists.
std::optional<std::filesystem::path> resolve_prompts_path(const std::filesystem::path& model_dir,
                                                          std::string_view file_name);

// The model's tokenizer.json; "load tokenizer.json: {}" when it cannot be loaded.
CommandResult<ToolTokenizer> load_calibration_tokenizer(const std::filesystem::path& model_dir);

// Loads the folder under the GPU claim of pseudo-port 0, held for the load only; anything but
// Qwen3 is refused (and dropped).
CommandResult<models::arch::Architecture> load_qwen3_for_calibration(const std::filesystem::path& model_dir,
                                                                     const CalibrationEnv& env = {});

// What a budget recipe measures: config.json's first architecture must be Qwen3's own name,
// then every prompt encoded with the model's tokenizer, cut to `cap` tokens (with a warning) and
// dropped below 2 tokens (with a warning); an error when none is left. `recipe` names the recipe
// in the messages ("head_budget", "softmax_mass").
CommandResult<std::vector<std::vector<uint32_t>>> usable_prompts(const std::filesystem::path& model,
                                                                 const PromptSet& set, size_t cap,
                                                                 std::string_view recipe);

struct BudgetSummary {
  uint32_t median = 0;
  uint32_t min = 0;
  uint32_t max = 0;
};
BudgetSummary summarise_budget_table(const std::vector<std::vector<uint32_t>>& rows);

// Writes a budget recipe's head_budgets.json ("write: {}" on failure), then logs `message` with the
// file's size, the timings, the table's shape and its summary. The size is 0 when it cannot be read.
struct WrittenBudgets {
  double size_kb = 0.0;
  BudgetSummary summary;
};
CommandResult<WrittenBudgets> write_budget_file(const std::filesystem::path& output,
                                                const loader::HeadBudgets& record, const std::string& message,
                                                double load_secs, double measure_secs);

// The model folder's last component for a record's model_name; the whole path when it has none.
std::string budget_model_name(const std::filesystem::path& model);
// "2.3s", "850.0ms", "12.0µs", "5.0ns".
std::string format_elapsed(double seconds);

// Per KV head, the smallest number of keys whose squared norms carry `mass_threshold` of every
// prefix's total, maximised over the query positions (at least 1). `keys` is [kv_heads, cap, d]
// row-major with the first `tokens` rows of each head filled.
std::vector<uint32_t> key_norm_budgets(const float* keys, size_t kv_heads, size_t cap, size_t head_dim, size_t tokens,
                                       float mass_threshold);

// key_norm_budgets over the dense keys an unquantized cache holds after a prefill: nothing for
// a layer that holds no tokens; an error text when the cache keeps no dense keys.
common::Result<std::optional<std::vector<uint32_t>>, std::string> cache_key_budgets(const kv_quant::KvCache& cache,
                                                                                      size_t layer, size_t kv_heads,
                                                                                      size_t head_dim,
                                                                                      float mass_threshold);

// ---- The softmax-mass sink ----

class SoftmaxMassSink : public models::qwen3::CalibrationSink {
 public:
  SoftmaxMassSink(size_t layers, size_t n_q_heads, size_t n_kv_heads, size_t head_dim, float mass_threshold,
                  uint32_t floor);

  Result<void> record(size_t layer, const mlx::Array& q, const mlx::Array& k) override;

  // The budget of one query's scaled scores: the fewest keys whose softmax probability reaches
  // the threshold, never below the floor (or 1); the floor when the scores cannot be normalised.
  static uint32_t budget_for_distribution(std::span<const float> scores, float mass_threshold, uint32_t floor);

  const std::vector<std::vector<uint32_t>>& budgets() const { return budgets_; }
  uint32_t max_seq_len() const { return max_seq_len_; }
  float scale() const { return scale_; }

 private:
  std::vector<std::vector<uint32_t>> budgets_;
  size_t n_q_heads_;
  size_t n_kv_heads_;
  size_t head_dim_;
  uint32_t max_seq_len_ = 0;
  float mass_threshold_;
  uint32_t floor_;
  float scale_;
};

// The array's elements in logical row-major order as floats (F32 or BF16).
Result<std::vector<float>> array_to_host_f32(const mlx::Array& array);

}  // namespace tessel::commands
