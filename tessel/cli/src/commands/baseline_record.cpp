/*
 * Turns the command line into the options of a baseline run and a finished measurement into its
 * JSON run record. prepare_baseline comes first: it picks the prompt file, its label and the cache
 * settings, and fills the record options only when a record was asked for. After the run,
 * build_run_record joins those options with the measured figures. The prompt helpers in between
 * find the prompts folder, map a token count to a file name and extract the message body that the
 * record stores.
 */
#include "tessel/cli/commands/baseline_record.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "common/json_strict.h"
#include "common/read_file.h"
#include "common/utf8.h"
#include "tessel/cli/commands/info.h"
#include "tessel/cli/commands/tool_records.h"
#include "tessel/loader/config.h"
#include "tessel/metrics/identity.h"
#include "tessel/metrics/schema.h"

namespace tessel::commands {
namespace {

namespace fs = std::filesystem;

// The file whose presence marks a prompts folder of the source checkout.
constexpr const char* kPromptsMarker = "longctx_4k.json";
// The prompt of a run given neither --prompt nor --prompt-tokens, in the prompts folder.
constexpr const char* kBaselinePromptFile = "baseline_prompt.txt";

// Follows symbolic links and accepts any kind of entry, a directory included. Errors such as a
// denied lookup count as absent.
bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  return !ec && fs::exists(st);
}

// Feeds an error message, so it reports no failure of its own: a folder that cannot be opened
// reads as "<empty>". Directory order is unspecified, hence the sort; it compares characters, so
// longctx_16k comes before longctx_4k.
std::string available_longctx_files(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (common::is_valid_utf8(name) && name.starts_with("longctx_") && name.ends_with(".json")) names.push_back(name);
  }
  if (names.empty()) return "<empty>";
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

nlohmann::ordered_json metric(const char* name, nlohmann::ordered_json value) {
  nlohmann::ordered_json m = nlohmann::ordered_json::object();
  m["name"] = name;
  m["value"] = std::move(value);
  return m;
}

}  // namespace

// The parts are joined by "; " only when both are there: label "a" with 12 of 64 tokens gives
// "label=a; early_stop=true n_generated=12". A run that reached max_tokens without a label gives
// an empty string.
std::string baseline_notes(const std::optional<std::string>& label, uint64_t n_generated, uint32_t max_tokens) {
  std::string notes;
  if (label && !label->empty()) notes = "label=" + *label;
  if (n_generated < max_tokens)
    notes += (notes.empty() ? "" : "; ") + std::string("early_stop=true n_generated=") + std::to_string(n_generated);
  return notes;
}

CommandResult<nlohmann::ordered_json> build_run_record(const std::string& run_id, const fs::path& model,
                                                       const BaselineRecordOptions& o,
                                                       const BaselineMeasurement& m) {
  const std::string path_text = model_path_text(model);
  auto split = metrics::split_model_path(path_text);
  if (!split.ok())
    return common::fail(CommandError("split_model_path(" + path_text + "): " + split.error().message()));
  auto now = metrics::now_iso8601();
  if (!now.ok()) return common::fail(CommandError(now.error().message()));

  nlohmann::ordered_json prompt = nlohmann::ordered_json::object();
  // Name and body replace the measured prompt only as a pair, so a record never mixes one source's
  // name with the other's text.
  if (o.prompt_name && o.prompt_body) {
    prompt["name"] = *o.prompt_name;
    prompt["body"] = *o.prompt_body;
  } else {
    prompt["name"] = m.prompt_label;
    prompt["body"] = m.prompt_text;
  }
  // Checked again under the record's own metric names, since this function accepts any measurement
  // and the JSON library would write a NaN as null.
  TRY_VOID(check_finite_figures("baseline", {{"decode_tps_warm", m.decode_tps},
                                              {"overall_tps", m.overall_tps},
                                              {"prefill_tps", m.prefill_tps},
                                              {"ttft_warm_ms", m.ttft_ms},
                                              {"model_load_ms", m.load_ms},
                                              {"peak_rss_mb", m.peak_rss_mb}}));
  nlohmann::ordered_json metrics = nlohmann::ordered_json::array({
      metric("decode_tps_warm", m.decode_tps),
      metric("overall_tps", m.overall_tps),
      metric("prefill_tps", m.prefill_tps),
      metric("ttft_warm_ms", m.ttft_ms),
      metric("model_load_ms", m.load_ms),
      metric("peak_rss_mb", m.peak_rss_mb),
  });
  if (m.kv_cache_bytes > 0) metrics.push_back(metric("kv_cache_bytes", m.kv_cache_bytes));

  // An ordered object writes its keys in the order they are added here, so moving a line changes
  // the layout of the record.
  nlohmann::ordered_json r = nlohmann::ordered_json::object();
  r["schema_version"] = 1;
  r["model_namespace"] = split->model_namespace;
  r["model"] = split->model;
  r["weight_quant"] = m.weight_quant;
  r["kv_quant"] = o.kv_quant.fmt();
  r["ctx_max"] = o.ctx_max;
  r["prompt"] = std::move(prompt);
  r["ts_utc"] = *now;
  r["prompt_tokens"] = m.prompt_tokens;
  r["max_tokens"] = m.max_tokens;
  r["temperature"] = 0.0;
  r["n_warmups"] = 0;
  r["n_measure"] = 1;
  r["output_first_64"] = m.output_first_64;
  r["notes"] = baseline_notes(o.label, m.n_generated, m.max_tokens);
  r["description"] = "baseline " + run_id;
  r["metrics"] = std::move(metrics);
  if (auto stamped = metrics::RunIdentity::get().stamp_json(r); !stamped.ok())
    return common::fail(CommandError("stamp run identity: " + stamped.error().message()));
  // Set after the identity stamp, so this value is the one that stands.
  r["git_sha"] = git_sha_value(o.git_sha);
  return r;
}

// A given folder wins and is not checked. Next come the working directory and its parents, nearest
// first, then the installed folder, each accepted only if it holds the marker file. The last
// resort is the relative "prompts", also unchecked, so a missing folder shows up only when a file
// in it is needed.
fs::path find_prompts_dir(const std::optional<fs::path>& given) {
  if (given) return *given;
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  if (!ec) {
    while (true) {
      if (metadata_readable(dir / "prompts" / kPromptsMarker)) return dir / "prompts";
      fs::path parent = dir.parent_path();
      // The root is its own parent, which is what ends the climb.
      if (parent == dir) break;
      dir = std::move(parent);
    }
  }
  if (auto installed = installed_prompts_dir(); installed && metadata_readable(*installed / kPromptsMarker))
    return *installed;
  return "prompts";
}

// 4096 maps to longctx_4k.json and 8192 to longctx_8k.json, while 1000 is refused. Zero needs its
// own test because it is divisible by 1024 too.
CommandResult<std::pair<fs::path, std::string>> resolve_prompt_tokens_file(const fs::path& prompts_dir, uint32_t n) {
  if (n == 0 || n % 1024 != 0)
    return common::fail(CommandError("--prompt-tokens must be a positive multiple of 1024 (e.g. 4096, 8192), got " +
                                     std::to_string(n)));
  const std::string name = "longctx_" + std::to_string(n / 1024) + "k";
  const fs::path path = prompts_dir / (name + ".json");
  if (metadata_readable(path)) return std::pair{path, name};
  return common::fail(CommandError("--prompt-tokens " + std::to_string(n) + ": no such canonical prompt at " +
                                   path.string() + " (available longctx files in " + prompts_dir.string() + ": " +
                                   available_longctx_files(prompts_dir) + ")"));
}

CommandResult<LongContextPrompt> read_long_context_prompt(const fs::path& file) {
  auto text = common::read_whole_file(file);
  if (!text.ok()) return common::fail(CommandError(text.error().message()));
  if (!common::is_valid_utf8(*text)) return common::fail(CommandError("stream did not contain valid UTF-8"));
  auto doc = common::json::parse_ordered(*text, common::json::DuplicateKeys::KeepLast);
  if (!doc.ok()) return common::fail(CommandError(doc.error().text()));
  LongContextPrompt prompt;
  prompt.text = std::move(text).value();
  auto messages = doc->is_object() ? doc->find("messages") : doc->end();
  // The body is the "messages" array when the document is an object that has one; otherwise the
  // whole document is taken. The object test comes first so that the iterators are compared only
  // for an object.
  prompt.body = doc->is_object() && messages != doc->end() && messages->is_array() ? *messages : *doc;
  return prompt;
}

CommandResult<BaselineOptions> prepare_baseline(const cli::Baseline& c, const ResolvedModelFlags& flags,
                                                const std::string& run_id) {
  if (c.max_prompt_tokens && *c.max_prompt_tokens == 0)
    return common::fail(CommandError("--max-prompt-tokens must be >= 1, got 0"));
  BaselineOptions o;
  o.model = c.model;
  o.prompt = c.prompt ? *c.prompt : find_prompts_dir(c.prompts_dir) / kBaselinePromptFile;
  o.device = c.device;
  o.max_tokens = c.max_tokens;
  o.run_id = run_id;
  o.kv_quant = flags.kv_quant;
  // Any one cache flag makes the choice explicit; run_baseline then logs the resolved setting
  // instead of "auto".
  o.kv_explicit = c.kv_quant != "auto" || c.cache_type_k || c.cache_type_v || c.kv_bits || c.kv_preset;
  o.max_ctx = flags.max_ctx;
  o.prompt_cap = c.max_prompt_tokens.value_or(kBaselinePromptCap);
  o.cap_given = c.max_prompt_tokens.has_value();
  o.allow_truncate = c.allow_truncate;
  o.yarn_factor = c.yarn_factor;

  std::optional<LongContextPrompt> long_context;
  std::optional<std::string> prompt_name;
  // A token count overrides the prompt path chosen above, --prompt included. The file is read
  // before its path is moved into the options.
  if (c.prompt_tokens) {
    auto [file, name] = TRY(resolve_prompt_tokens_file(find_prompts_dir(c.prompts_dir), *c.prompt_tokens));
    long_context = TRY(read_long_context_prompt(file));
    o.prompt = std::move(file);
    prompt_name = std::move(name);
  }
  // The label comes from the flag, then the canonical prompt's name, then the file name; a name
  // that is empty or not valid UTF-8 becomes "unknown".
  if (!c.prompt_label.empty()) {
    o.prompt_label = c.prompt_label;
  } else if (prompt_name) {
    o.prompt_label = *prompt_name;
  } else {
    const std::string last = o.prompt.filename().string();
    o.prompt_label = last.empty() || !common::is_valid_utf8(last) ? "unknown" : last;
  }
  // Leaving o.record empty is how run_baseline learns that no record is wanted.
  if (!c.record) return o;

  BaselineRecordOptions r;
  if (long_context) r.prompt_body = std::move(long_context->body);
  r.kv_quant = flags.kv_quant;
  r.label = c.label;
  // Moved only now because the label above still needed the name. It is set together with the
  // body, and only for --prompt-tokens, which gives build_run_record its pair.
  r.prompt_name = std::move(prompt_name);
  r.git_sha = c.git_sha;
  // The flag wins over the model's position limit. If the config does not load or names no limit,
  // ctx_max keeps its default and the run goes on.
  if (c.max_ctx) {
    r.ctx_max = *c.max_ctx;
  } else if (auto config = loader::load_config(c.model);
             config.ok() && config->text_config && config->text_config->max_position_embeddings) {
    r.ctx_max = *config->text_config->max_position_embeddings;
  }
  o.record = std::move(r);
  return o;
}

}  // namespace tessel::commands
