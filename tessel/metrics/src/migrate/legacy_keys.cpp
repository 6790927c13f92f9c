// What the stages of the legacy import share: the default prompt, the duplicate check by
// legacy key, and the report's printed form.

#include "common/json_strict.h"
#include "json_integer.h"
#include "json_object.h"
#include "stages.h"
#include "tessel/metrics/migrate/legacy.h"

namespace tessel::metrics {
namespace {

constexpr std::string_view kPromptFileName = "longctx_4k.json";
constexpr std::string_view kDefaultPromptName = "longctx_4k";
// A SHA-256 in hex, 32 bytes at two digits each. The literal 64 in the substr of load must stay
// equal to it, or contains would find no key that was read from the database.
constexpr size_t kKeyDigits = 64;

// Works byte by byte on A to Z alone, so the bytes of multi-byte UTF-8 characters pass unchanged
// and the folding is the same as that of LIKE, whatever the locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string MigrateReport::to_json_line() const {
  std::string out;
  {
    // The inner block destroys the JsonObject before out is returned, so whatever its destructor
    // still appends is in the string by then.
    JsonObject o(out);
    o.integer("tessel_jsonl_files_read", static_cast<int64_t>(tessel_jsonl_files_read));
    o.integer("tessel_jsonl_rows_total", static_cast<int64_t>(tessel_jsonl_rows_total));
    o.integer("tessel_jsonl_rows_inserted", static_cast<int64_t>(tessel_jsonl_rows_inserted));
    o.integer("tessel_jsonl_rows_skipped", static_cast<int64_t>(tessel_jsonl_rows_skipped));
    o.integer("tessel_jsonl_parse_failures", static_cast<int64_t>(tessel_jsonl_parse_failures.size()));
    o.integer("tgb_csv_rows_total", static_cast<int64_t>(tgb_csv_rows_total));
    o.integer("tgb_csv_rows_inserted", static_cast<int64_t>(tgb_csv_rows_inserted));
    o.integer("tgb_csv_rows_skipped", static_cast<int64_t>(tgb_csv_rows_skipped));
    o.integer("tgb_csv_parse_failures", static_cast<int64_t>(tgb_csv_parse_failures.size()));
    o.integer("records_md_cells_added", static_cast<int64_t>(records_md_cells_added));
  }
  return out;
}

// Starts from the fallback, the default name with the whole document as body, and lets each field
// of the right type replace its part. {"name": "a", "messages": [...]} gives name "a" and the
// array as body; a bare array keeps the default name and is itself the body. A "name" that is not
// a string is passed over without an error.
PromptByBody default_prompt_from_document(const nlohmann::ordered_json& document) {
  PromptByBody prompt;
  prompt.name = std::string(kDefaultPromptName);
  prompt.body = document;
  if (!document.is_object()) return prompt;
  if (auto it = document.find("name"); it != document.end() && it->is_string()) prompt.name = it->get<std::string>();
  if (auto it = document.find("messages"); it != document.end() && it->is_array()) prompt.body = *it;
  if (auto it = document.find("notes"); it != document.end() && it->is_string()) prompt.notes = it->get<std::string>();
  if (auto it = document.find("tokens_approx"); it != document.end()) prompt.tokens_approx = json_as_i64(*it);
  return prompt;
}

Result<PromptByBody> read_default_prompt(const std::filesystem::path& prompts_dir) {
  const std::filesystem::path path = prompts_dir / kPromptFileName;
  auto text = read_text_file(path);
  if (!text.ok()) return common::fail(Error::io(text.error(), "reading prompt file " + path.string()));
  auto document = common::json::parse_ordered(*text, common::json::DuplicateKeys::KeepLast);
  if (!document.ok())
    return common::fail(Error::schema("prompt file " + path.string() + " is not valid JSON: " + document.error().text()));
  return default_prompt_from_document(*document);
}

// Matches the key as a prefix, so text after it in the note, such as "; migrated from ...", does
// not matter. This runs a query per key; LegacyKeySet answers the same question from memory.
Result<bool> observation_exists_by_legacy_key(Connection& conn, std::string_view key) {
  auto stmt = TRY(conn.prepare("SELECT 1 FROM observations WHERE notes LIKE ?1 || '%' LIMIT 1"));
  TRY_VOID(stmt.bind(1, std::string(kLegacyKeyMarker) + std::string(key)));
  return TRY(stmt.step());
}

// Reads the keys once, so runs recorded later are known only if the importer inserts their keys
// itself.
Result<LegacyKeySet> LegacyKeySet::load(Connection& conn) {
  // A note matches a key's pattern exactly when its first 15 characters match the marker's
  // pattern and the 64 after them equal the key up to ASCII case: the key itself holds no
  // wildcard, and LIKE folds ASCII letters only.
  auto stmt = TRY(conn.prepare("SELECT substr(notes, 16, 64) FROM observations WHERE notes LIKE 'legacy_run_key=%'"));
  LegacyKeySet set;
  while (TRY(stmt.step())) set.keys_.insert(ascii_lower(stmt.text(0)));
  return set;
}

// A key of another length is never found, even if insert took it: an imported note holds the full
// 64 digits after its marker.
bool LegacyKeySet::contains(std::string_view key) const {
  return key.size() == kKeyDigits && keys_.contains(ascii_lower(key));
}

void LegacyKeySet::insert(std::string_view key) { keys_.insert(ascii_lower(key)); }

}  // namespace tessel::metrics
