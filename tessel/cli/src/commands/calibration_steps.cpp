// What the head-budget and softmax-mass recipes share: the prompt set and where it is found,
// the tokenizer, the Qwen3 load under the GPU claim and the summary of a budget table.

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "common/json_record.h"
#include "common/log.h"
#include "common/read_file.h"
#include "common/utf8.h"
#include "tessel/cli/commands/flag_resolution.h"
#include "tessel/cli/commands/kv_calibrate.h"
#include "tessel/cli/commands/tool_records.h"
#include "tessel/loader/config.h"
#include "tessel/models/arch/loader.h"

namespace common::json {

// Tells the JSON reader how a PromptSet is laid out; parse_prompt_set reads through this record. A
// text without version or prompts is refused, while description may be left out. The
// specialization has to sit in common::json, where the template it specializes is declared.
template <>
const Record<tessel::commands::PromptSet>& json_record<tessel::commands::PromptSet>() {
  using P = tessel::commands::PromptSet;
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // and later calls cost no rebuild.
  static const auto record = Record<P>("PromptSet")
                                 .required("version", &P::version)
                                 .defaulted("description", &P::description)
                                 .required("prompts", &P::prompts);
  return record;
}

}  // namespace common::json

namespace tessel::commands {
namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "tessel::commands::kv_calibrate";
}  // namespace

common::Result<PromptSet, std::string> parse_prompt_set(std::string_view text) {
  auto set = common::json::read_json<PromptSet>(text);
  if (!set.ok()) return common::fail(set.error().text_with_path());
  return std::move(set).value();
}

// Returns the raw bytes together with the set parsed from them. Parsing views *bytes, so the bytes
// are moved out after it has finished. Both failures name the file in the headline and carry the
// reason as the cause, which CommandError::report prints on its own lines.
CommandResult<LoadedPromptSet> read_prompt_set(const fs::path& path) {
  auto bytes = common::read_whole_file(path);
  if (!bytes.ok()) return common::fail(CommandError::caused("read prompts file " + path.string(), bytes.error().message()));
  auto set = parse_prompt_set(*bytes);
  if (!set.ok()) return common::fail(CommandError::caused("parse prompts file " + path.string(), set.error()));
  return LoadedPromptSet{std::move(bytes).value(), std::move(set).value()};
}

// Looks in three places and returns the first regular file: a prompts directory in the working
// directory or one of its ancestors, then the model directory itself, then the installed prompts
// directory. A project's own copy therefore wins over an installed one. When the working directory
// cannot be determined the answer is nullopt at once, without a look at the other two places.
std::optional<fs::path> resolve_prompts_path(const fs::path& model_dir, std::string_view file_name) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  // The error_code overload makes a missing or unreadable path count as "not here" instead of
  // throwing, so the search moves on to the next place.
  auto regular = [](const fs::path& p) {
    std::error_code e;
    return fs::is_regular_file(p, e);  // follows symbolic links
  };
  // From /a/b this tries /a/b/prompts, /a/prompts and /prompts in that order. The root is its own
  // parent, and that equality is what ends the loop; it is tested after the candidate, so the
  // root's prompts directory gets its turn too.
  for (fs::path dir = cwd;; dir = dir.parent_path()) {
    const fs::path candidate = dir / "prompts" / file_name;
    if (regular(candidate)) return candidate;
    if (dir == dir.parent_path()) break;
  }
  const fs::path beside_model = model_dir / file_name;
  if (regular(beside_model)) return beside_model;
  if (auto installed = installed_prompts_dir(); installed && regular(*installed / file_name))
    return *installed / file_name;
  return std::nullopt;
}

CommandResult<ToolTokenizer> load_calibration_tokenizer(const fs::path& model_dir) {
  auto tokenizer = ToolTokenizer::load(model_dir);
  if (!tokenizer.ok()) return common::fail(CommandError("load tokenizer.json: " + tokenizer.error()));
  return std::move(tokenizer).value();
}

// Loads the model for the GPU and refuses any architecture but Qwen3. The claim lives in a local
// variable, so it is given up on return, on the error paths as well as on success.
CommandResult<models::arch::Architecture> load_qwen3_for_calibration(const fs::path& model_dir,
                                                                     const CalibrationEnv& env) {
  // The claim covers the load only: two calibrations never load at once, and the measurement
  // that follows does not keep a server from starting.
  const auto claim = TRY(env.claim_file ? acquire_claim_for_device(Device::Gpu, 0, *env.claim_file)
                                        : acquire_claim_for_device(Device::Gpu, 0));
  // The flag asks for the GPU, run_ppl passes the same argument as device == Gpu, and it has to
  // agree with the device claimed above.
  auto loaded = models::arch::load_model(model_dir, true);
  if (!loaded.ok()) return common::fail(CommandError("load_model: " + loaded.error().display()));
  if (loaded->kind() != models::arch::Architecture::Kind::Qwen3) {
    return common::fail(CommandError("head_budget: expected Qwen3 architecture; got " +
                                     std::string(models::arch::arch_string(loaded->kind()))));
  }
  return std::move(loaded).value();
}

// Turns the prompts into token rows of 2 to cap tokens each. With cap 4, prompts of 6, 1 and 3
// tokens give two rows, of 4 and 3 tokens. Skipped prompts leave no gap, so a row's position need
// not be its prompt's index; the log lines give the original index. The architecture is checked
// from the config first, so a model of another kind is refused before its tokenizer is loaded.
CommandResult<std::vector<std::vector<uint32_t>>> usable_prompts(const fs::path& model, const PromptSet& set,
                                                                 size_t cap, std::string_view recipe) {
  const std::string prefix = "kv-calibrate --recipe " + std::string(recipe) + ": ";
  auto config = loader::load_config(model);
  if (!config.ok()) return common::fail(CommandError("load_config: " + config.error().display()));
  // A config that lists no architecture becomes the empty text, which differs from the Qwen3 name
  // and is refused below.
  const std::string arch = config->architectures.empty() ? "" : config->architectures.front();
  const std::string qwen3(models::arch::arch_string(models::arch::Architecture::Kind::Qwen3));
  if (arch != qwen3) {
    return common::fail(CommandError(prefix + "architecture '" + arch + "' is not yet wired (" + qwen3 +
                                     " only \u2014 Vedade smoke target). Adding "
                                     "Gemma4 / Qwen3.5MoE / Qwen3VL is follow-up work."));
  }
  const ToolTokenizer tokenizer = TRY(load_calibration_tokenizer(model));
  const std::string word(recipe);
  std::vector<std::vector<uint32_t>> usable;
  for (size_t i = 0; i < set.prompts.size(); ++i) {
    auto ids = tokenizer.encode_with_specials(set.prompts[i]);
    if (!ids.ok()) return common::fail(CommandError("tokenize prompt " + std::to_string(i) + ": " + ids.error()));
    if (ids->size() > cap) {
      common::log(common::LogLevel::Warn, kTarget, word + ": prompt longer than per-prompt token cap; truncating",
                  {common::LogField::number("prompt_idx", i), common::LogField::number("original", ids->size()),
                   common::LogField::number("cap", cap)});
      ids->resize(cap);
    }
    // Comes after the cut, so it also catches rows that the cap made too short: a cap of 0 or 1
    // skips each prompt and ends in the "no usable prompts" error.
    if (ids->size() < 2) {
      common::log(common::LogLevel::Warn, kTarget, word + ": prompt <2 tokens; skipping",
                  {common::LogField::number("prompt_idx", i)});
      continue;
    }
    usable.push_back(std::move(ids).value());
  }
  if (usable.empty()) return common::fail(CommandError(prefix + "no usable prompts after tokenisation"));
  return usable;
}

// Flattens all layers and heads into one list, so the figures are over single heads, not over
// layers. The median is the element at size / 2 after sorting: for 10, 20, 30, 40 that is index 2,
// giving 30, the upper of the two middle values and not their mean. An empty table returns early,
// because front() and back() need at least one element.
BudgetSummary summarise_budget_table(const std::vector<std::vector<uint32_t>>& rows) {
  std::vector<uint32_t> all;
  for (const auto& row : rows) all.insert(all.end(), row.begin(), row.end());
  if (all.empty()) return {};
  std::sort(all.begin(), all.end());
  return {all[all.size() / 2], all.front(), all.back()};
}

// Writes the record, then logs and returns its size and budget summary. A failed write is an
// error, but a size that cannot be read afterwards is reported as 0.0 KiB, since the budgets are
// already on disk by then.
CommandResult<WrittenBudgets> write_budget_file(const fs::path& output, const loader::HeadBudgets& record,
                                                const std::string& message, double load_secs, double measure_secs) {
  if (auto written = loader::write_head_budgets(output, record); !written.ok())
    return common::fail(CommandError("write: " + written.error().display()));
  std::error_code ec;
  const auto size = fs::file_size(output, ec);
  WrittenBudgets w{ec ? 0.0 : static_cast<double>(size) / 1024.0, summarise_budget_table(record.per_layer_per_head_budget)};
  using common::LogField;
  common::log(common::LogLevel::Info, kTarget, message,
              {{"path", output.string()}, LogField::number("size_kb", w.size_kb), LogField::number("load_secs", load_secs),
               LogField::number("measure_secs", measure_secs), LogField::number("num_layers", record.num_layers),
               LogField::number("num_heads", record.num_heads), LogField::number("median_budget", w.summary.median),
               LogField::number("min_budget", w.summary.min), LogField::number("max_budget", w.summary.max)});
  return w;
}

// Gives the last component of the model path as a name. Trailing slashes are cut first because
// filename() of "models/foo/" is empty; after the cut it is "foo". The loop stops at one
// character, so "/" survives as itself.
std::string budget_model_name(const fs::path& model) {
  std::string text = model.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::string name = fs::path(text).filename().string();
  // These endings do not name a directory, so the whole path as it was given is used instead.
  // Either way the text goes through utf8_lossy, as file names may hold any bytes.
  if (name.empty() || name == "." || name == ".." || name == "/") return common::utf8_lossy(model.string());
  return common::utf8_lossy(name);
}

// Picks the largest unit that leaves a value of at least 1 and falls back to ns: 2.5 gives "2.5s",
// 0.0123 gives "12.3ms" and 0 gives "0.0ns". The unit is chosen before rounding, so 0.99996 is
// shown as "1000.0ms".
std::string format_elapsed(double seconds) {
  const char* unit = "s";
  double value = seconds;
  if (seconds < 1.0) {
    if (seconds >= 1e-3) {
      value = seconds * 1e3, unit = "ms";
    } else if (seconds >= 1e-6) {
      value = seconds * 1e6, unit = "\u00b5s";
    } else {
      value = seconds * 1e9, unit = "ns";
    }
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.1f%s", value, unit);
  return text;
}

}  // namespace tessel::commands
