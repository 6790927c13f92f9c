#include "tessel/metrics/recorder.h"

#include "tessel/metrics/identity.h"
#include "tessel/metrics/prompts.h"
#include "tessel/metrics/registry.h"

namespace tessel::metrics {
namespace {

constexpr const char* kObservationInsert =
    "INSERT INTO observations (\n"
    "                    backend, model_namespace, model, weight_quant, kv_quant, ctx_max, prompt_id,\n"
    "                    metric, value, unit, direction,\n"
    "                    run_id, ts_utc, git_sha, build_profile, backend_version, hardware_tag,\n"
    "                    prompt_tokens, max_tokens, temperature, seed, n_warmups, n_measure,\n"
    "                    output_first_64, decode_stddev, notes, description,\n"
    "                    inserted_utc, inserted_by\n"
    "                ) VALUES (\n"
    "                    ?1,  ?2,  ?3,  ?4,  ?5,  ?6,  ?7,\n"
    "                    ?8,  ?9,  ?10, ?11,\n"
    "                    ?12, ?13, ?14, ?15, ?16, ?17,\n"
    "                    ?18, ?19, ?20, ?21, ?22, ?23,\n"
    "                    ?24, ?25, ?26, ?27,\n"
    "                    ?28, ?29\n"
    "                )";

Result<int64_t> resolve_prompt(Connection& conn, const PromptRef& prompt) {
  if (const auto* by_sha = std::get_if<PromptBySha256>(&prompt)) {
    // The hash is looked up as written: the registry holds lower-case hex.
    auto row = TRY(find_prompt_by_sha256(conn, by_sha->sha256));
    if (!row) return common::fail(Error::invalid_prompt("sha256 " + by_sha->sha256 + " not registered; pass full body in 'prompt'"));
    return row->id;
  }
  const auto& by_body = std::get<PromptByBody>(prompt);
  const std::string body_text = prompt_body_text(by_body.body);
  const std::string hash = prompt_body_sha256(by_body.body);
  if (auto existing = TRY(find_prompt_id(conn, hash))) return *existing;
  const std::string now = TRY(now_iso8601());
  return insert_prompt(conn, NewPrompt{hash, by_body.name, body_text, by_body.tokens_approx,
                                       by_body.notes ? std::optional<std::string_view>(*by_body.notes) : std::nullopt,
                                       now});
}

// The identity texts and the time of a run as the database keeps them: the folded forms that
// validation accepted, so that one backend or label never forms two cells, and UTC, so that
// text order is time order for every query that compares or orders ts_utc.
struct StoredForms {
  std::string backend;
  std::string weight_quant;
  std::string kv_quant;
  std::string ts_utc;
};

Result<StoredForms> stored_forms(const RunRecord& r) {
  StoredForms forms;
  forms.backend = TRY(canonicalize("backend", r.backend, kAllowedBackends));
  forms.weight_quant = TRY(canonicalize("weight_quant", r.weight_quant, kAllowedWeightQuants));
  forms.kv_quant = TRY(canonicalize_kv_quant(r.kv_quant));
  forms.ts_utc = TRY(utc_timestamp(r.ts_utc));
  return forms;
}

// Parameters shared by every row of a run (1 to 7 and 12 to 29).
Result<void> bind_run(common::sqlite::Statement& stmt, const RunRecord& r, const StoredForms& forms, int64_t prompt_id,
                      const std::string& run_id, const std::string& inserted_utc, const std::string& inserted_by) {
  TRY_VOID(stmt.bind(1, forms.backend));
  TRY_VOID(stmt.bind(2, r.model_namespace));
  TRY_VOID(stmt.bind(3, r.model));
  TRY_VOID(stmt.bind(4, forms.weight_quant));
  TRY_VOID(stmt.bind(5, forms.kv_quant));
  TRY_VOID(stmt.bind(6, r.ctx_max));
  TRY_VOID(stmt.bind(7, prompt_id));
  TRY_VOID(stmt.bind(12, run_id));
  TRY_VOID(stmt.bind(13, forms.ts_utc));
  TRY_VOID(stmt.bind(14, r.git_sha));
  TRY_VOID(stmt.bind(15, r.build_profile));
  TRY_VOID(stmt.bind(16, r.backend_version));
  TRY_VOID(stmt.bind(17, r.hardware_tag));
  TRY_VOID(stmt.bind(18, r.prompt_tokens));
  TRY_VOID(stmt.bind(19, r.max_tokens));
  TRY_VOID(stmt.bind(20, r.temperature));
  TRY_VOID(stmt.bind(21, r.seed));
  TRY_VOID(stmt.bind(22, r.n_warmups));
  TRY_VOID(stmt.bind(23, r.n_measure));
  TRY_VOID(stmt.bind(24, r.output_first_64));
  TRY_VOID(stmt.bind(26, r.notes));
  TRY_VOID(stmt.bind(27, r.description));
  TRY_VOID(stmt.bind(28, inserted_utc));
  TRY_VOID(stmt.bind(29, inserted_by));
  return {};
}

}  // namespace

std::string inserted_by_for(std::string_view tool) {
  return std::string(tool) + "@" + RunIdentity::get().backend_version;
}

std::string make_run_id(std::string_view now) {
  std::string digits;
  for (char c : now) {
    if (digits.size() == 14) break;
    if (c >= '0' && c <= '9') digits += c;
  }
  return digits + "-" + uuid_v4_hex().substr(0, 6);
}

Result<RecordOutcome> Recorder::record_run(const RunRecord& record) {
  TRY_VOID(record.validate_with(allow_legacy_));
  const StoredForms forms = TRY(stored_forms(record));
  // The write lock is taken at the begin, where the busy wait applies: a deferred
  // transaction reads the prompt registry first, and SQLite refuses at once to upgrade a
  // read that another connection's commit has overtaken, which lost runs whenever two
  // writers (the server and a benchmark, say) recorded at the same time.
  return common::sqlite::transaction(conn_, [&]() -> Result<RecordOutcome> {
    RecordOutcome outcome;
    outcome.prompt_id = TRY(resolve_prompt(conn_, record.prompt));
    const std::string inserted_utc = TRY(now_iso8601());
    outcome.run_id = make_run_id(inserted_utc);

    auto stmt = TRY(conn_.prepare(kObservationInsert));
    TRY_VOID(bind_run(stmt, record, forms, outcome.prompt_id, outcome.run_id, inserted_utc, inserted_by_));
    for (const MetricEntry& entry : record.metrics) {
      if (!entry.is_measured()) {
        outcome.skipped_metrics.push_back(entry.name);
        continue;
      }
      const MetricUnit metric = TRY(lookup(entry.name));
      TRY_VOID(stmt.bind(8, entry.name));
      TRY_VOID(stmt.bind(9, *entry.value));
      TRY_VOID(stmt.bind(10, metric.unit));
      TRY_VOID(stmt.bind(11, direction_text(metric.direction)));
      TRY_VOID(stmt.bind(25, entry.stddev));
      TRY_VOID(stmt.run());
      outcome.observation_ids.push_back(conn_.last_insert_rowid());
      TRY_VOID(stmt.reset());
    }
    return outcome;
  }, "BEGIN IMMEDIATE");
}

}  // namespace tessel::metrics
