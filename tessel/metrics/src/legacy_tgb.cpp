// Result files of the Tollgate harness: recognised beside native run records, read, and
// converted into the current form with the harness's names mapped onto the store's.

#include <algorithm>
#include <array>
#include <utility>

#include "common/json_record.h"
#include "common/unicode_case.h"
#include "tessel/metrics/legacy_ingest.h"
#include "utf8_text.h"

namespace common::json {

using tessel::metrics::LegacyTgbRecord;
using tessel::metrics::MetricEntry;

// Read with the run record's own rules (ingest_read.cpp).
template <>
const Record<MetricEntry>& json_record<MetricEntry>();

// This specialization has to be declared before from_json_text below uses it through read_json.
// The required keys are the ones a harness file cannot lack; to_run_record passes the optional
// ones on as they come, apart from kv_quant, which it does not read because the cache is named
// inside weight_quant.
template <>
const Record<LegacyTgbRecord>& json_record<LegacyTgbRecord>() {
  using R = LegacyTgbRecord;
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid.
  static const auto record = Record<R>("LegacyTgbRecord")
                                 .required("backend", &R::backend)
                                 .optional("backend_version", &R::backend_version)
                                 .required("model_namespace", &R::model_namespace)
                                 .required("model", &R::model)
                                 .required("weight_quant", &R::weight_quant)
                                 .required("ctx_max", &R::ctx_max)
                                 .optional("kv_quant", &R::kv_quant)
                                 .required("prompt", &R::prompt)
                                 .required("ts_utc", &R::ts_utc)
                                 .optional("git_sha", &R::git_sha)
                                 .optional("build_profile", &R::build_profile)
                                 .required("hardware_tag", &R::hardware_tag)
                                 .optional("prompt_tokens", &R::prompt_tokens)
                                 .optional("max_tokens", &R::max_tokens)
                                 .optional("temperature", &R::temperature)
                                 .optional("seed", &R::seed)
                                 .optional("n_warmups", &R::n_warmups)
                                 .optional("n_measure", &R::n_measure)
                                 .optional("output_first_64", &R::output_first_64)
                                 .optional("notes", &R::notes)
                                 .optional("description", &R::description)
                                 .required("metrics", &R::metrics);
  return record;
}

}  // namespace common::json

namespace tessel::metrics {
namespace {

// Both reads of a file use this limit, the recognition parse in try_parse_tgb and the typed read
// in from_json_text, so nesting accepted by the first is not refused for depth by the second.
constexpr size_t kMaxDepth = 128;

// Backends a native run record names; any other name marks a Tollgate file.
constexpr std::array<std::string_view, 7> kNativeBackends = {"tessel", "ollama", "omlx", "vllm",
                                                             "mlx_lm", "mlx_lm_tq", "paroquant"};
// All five must be present, whatever their values, before a text is considered a harness file.
// Each is also a required key of the record, so this check turns away nothing that the typed read
// would have accepted.
constexpr std::array<std::string_view, 5> kRecognitionKeys = {"hardware_tag", "model", "metrics", "weight_quant", "backend"};

// Both members are views of string literals, so a row owns nothing and the tables can be
// constexpr.
struct NameMapping {
  std::string_view harness;
  std::string_view store;
};

// Several harness spellings may lead to one store name: "mlx-lm" and "mlx_lm" both become
// "mlx_lm". The match is exact, and a backend without a row here makes to_run_record give up on
// the file.
constexpr std::array<NameMapping, 9> kBackends = {{
    {"tessel", "tessel"},
    {"omlx", "omlx"},
    {"vllm", "vllm"},
    {"mlx-lm", "mlx_lm"},
    {"mlx_lm", "mlx_lm"},
    {"ollama", "ollama"},
    {"mlx_lm_tq", "mlx_lm_tq"},
    {"mlx-lm-turboquant", "mlx_lm_tq"},
    {"paroquant", "paroquant"},
}};

// Hyphenated widths; a token that is a weight label of the store already stands for itself.
// A bare "affine" names no width and maps to nothing.
constexpr std::array<NameMapping, 3> kWeightTokens = {{
    {"2-bit", "2bit"},
    {"3-bit", "3bit"},
    {"4-bit", "4bit"},
}};

// Every KV part keeps the cache it names: the harness wrote k4v4 and the turbo3 variants as
// caches of their own, not as k8v4 or turbo4.
constexpr std::array<NameMapping, 11> kKvParts = {{
    {"", "none"},
    {"kv-bf16", "none"},
    {"kv-none", "none"},
    {"kv-k8v4", "k8v4"},
    {"kv-k4v4", "k4v4"},
    {"kv-k8v8", "k8v8"},
    {"kv-planar", "planar"},
    {"kv-turbo3", "turbo3"},
    {"kv-turbo4", "turbo4"},
    {"kv-turbo3_v4", "turbo3_v4"},
    {"kv-turbo4_v4", "turbo4_v4"},
}};

// The blanks are part of the separator: "4-bit + kv-k8v4" is split, while "4-bit+kv-k8v4" stays
// one piece.
constexpr std::string_view kCompoundSeparator = " + ";

// An unknown name gives nullopt rather than a default, so callers can tell it from a name that
// maps to "none". The result is a copy and does not depend on the table or the argument.
template <size_t N>
std::optional<std::string> map_name(const std::array<NameMapping, N>& table, std::string_view name) {
  for (const NameMapping& row : table)
    if (row.harness == name) return std::string(row.store);
  return std::nullopt;
}

// Just the first word of the weight part decides, so "4-bit affine" gives the token "4-bit" and
// the label "4bit". Store labels are tried before the mapping table and are returned unchanged.
std::optional<std::string> weight_label(std::string_view weight_part) {
  const std::string_view token = first_word(weight_part);
  if (std::find(kAllowedWeightQuants.begin(), kAllowedWeightQuants.end(), token) != kAllowedWeightQuants.end())
    return std::string(token);
  return map_name(kWeightTokens, token);
}

bool is_native_backend(std::string_view backend) {
  return std::find(kNativeBackends.begin(), kNativeBackends.end(), backend) != kNativeBackends.end();
}

// A missing member and one that is not a string both read as empty. The view points into the
// object, which must outlive it.
std::string_view string_member(const common::json::JsonValue& object, std::string_view key) {
  const common::json::JsonValue* value = object.find(key);
  return value != nullptr && value->is_string() ? std::string_view(value->text) : std::string_view();
}

}  // namespace

common::Result<LegacyTgbRecord, RecordReadError> LegacyTgbRecord::from_json_text(std::string_view text) {
  common::json::JsonParseOptions options;
  options.max_depth = kMaxDepth;
  return common::json::read_json<LegacyTgbRecord>(text, options);
}

// Consumes the record: its strings, prompt and metrics are moved into the result. Both nullopt
// returns come before the first move, so a refused record is still whole. A weight_quant of "4-bit
// + kv-k4v4" ends up as weight "4bit" and cache "k4v4".
std::optional<RunRecord> LegacyTgbRecord::to_run_record() && {
  RunRecord r;
  auto mapped_backend = map_name(kBackends, backend);
  if (!mapped_backend) return std::nullopt;

  const std::string_view compound = common::trim_unicode_whitespace(weight_quant);
  // The text is split at the first separator. A second one stays in the KV part, which then
  // matches no row, so "4-bit + kv-k8v4 + x" is refused. A trailing separator has already lost its
  // last blank to the trim above and is not found.
  const size_t separator = compound.find(kCompoundSeparator);
  const std::string_view weight_part =
      common::trim_unicode_whitespace(separator == std::string_view::npos ? compound : compound.substr(0, separator));
  // Without a separator the KV part is empty, and the table's first row turns that into "none".
  const std::string_view kv_part = separator == std::string_view::npos
                                       ? std::string_view()
                                       : common::trim_unicode_whitespace(compound.substr(separator + kCompoundSeparator.size()));
  auto weight = weight_label(weight_part);
  auto kv = map_name(kKvParts, kv_part);
  // Both halves must map and there must be at least one metric; no partly converted run is
  // returned.
  if (!weight || !kv || metrics.empty()) return std::nullopt;

  PromptByBody by_body;
  // This name stays when the prompt is not an object or has no string member "name".
  by_body.name = "longctx_4k";
  // The name is copied out here because the steps below move the body, or the whole prompt, away.
  if (prompt.is_object()) {
    if (auto name = prompt.find("name"); name != prompt.end() && name->is_string()) by_body.name = name->get<std::string>();
  }
  // An object with a "body" member contributes that member alone as the body. Anything else, such
  // as a plain string or an object without "body", becomes the body as a whole.
  if (prompt.is_object() && prompt.contains("body")) {
    by_body.body = std::move(prompt["body"]);
  } else {
    by_body.body = std::move(prompt);
  }
  by_body.tokens_approx = prompt_tokens;

  r.schema_version = kRunRecordVersion;
  r.backend = std::move(*mapped_backend);
  r.backend_version = std::move(backend_version);
  r.model_namespace = std::move(model_namespace);
  r.model = std::move(model);
  r.weight_quant = std::move(*weight);
  r.kv_quant = std::move(*kv);
  r.ctx_max = ctx_max;
  r.prompt = std::move(by_body);
  r.ts_utc = std::move(ts_utc);
  r.git_sha = std::move(git_sha);
  r.build_profile = std::move(build_profile);
  r.hardware_tag = std::move(hardware_tag);
  r.prompt_tokens = prompt_tokens;
  r.max_tokens = max_tokens;
  r.temperature = temperature;
  r.seed = seed;
  r.n_warmups = n_warmups;
  r.n_measure = n_measure;
  r.output_first_64 = std::move(output_first_64);
  // The second text predates the notes field and is kept whether or not the weight was compound.
  r.notes = notes ? *notes + " (ingested from TGB May-10 buffer)" : "ingested from TGB May-10 buffer (compound weight_quant)";
  r.description = std::move(description);
  r.metrics = std::move(metrics);
  return r;
}

// Gives nullopt both for a text that is not a harness file and for a harness file that cannot be
// read or mapped; the caller cannot tell these apart. The cheap checks on the parsed tree come
// first, and the text is read a second time into typed fields when they pass.
std::optional<RunRecord> try_parse_tgb(std::string_view text) {
  common::json::JsonParseOptions options;
  options.max_depth = kMaxDepth;
  auto tree = common::json::parse_tree(text, options);
  if (!tree.ok() || !tree->is_object()) return std::nullopt;
  for (std::string_view key : kRecognitionKeys)
    if (tree->find(key) == nullptr) return std::nullopt;

  // Views into the tree, which lives to the end of the function. A backend that is not a string
  // reads as empty, counts as not native, and is left for the typed read to judge.
  const std::string_view backend = string_member(*tree, "backend");
  const std::string_view weight = string_member(*tree, "weight_quant");
  const common::json::JsonValue* kv = tree->find("kv_quant");
  const bool kv_bf16 = kv != nullptr && kv->is_string() && kv->text == "bf16";
  // The harness and native records share some backend names, so for those the file needs another
  // mark: a compound weight or the cache name "bf16". With backend "omlx", weight "4bit" and
  // kv_quant "k8v4" the file is left alone; with kv_quant "bf16" it goes on and is stored with
  // cache "none".
  if (is_native_backend(backend) && weight.find(kCompoundSeparator) == std::string_view::npos && !kv_bf16)
    return std::nullopt;

  auto record = LegacyTgbRecord::from_json_text(text);
  if (!record.ok()) return std::nullopt;
  // to_run_record can be called on an rvalue only, hence the move before value().
  return std::move(record).value().to_run_record();
}

}  // namespace tessel::metrics
