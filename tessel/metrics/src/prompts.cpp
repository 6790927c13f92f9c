/*
 * Keeps prompts in a SQLite table where the SHA-256 of the serialized JSON body decides identity,
 * and fills that table from a folder of JSON files. sync_dir parses each file and passes the
 * result to PromptStore::get_or_insert, which hashes the body and inserts a row only when the hash
 * is new. Name, notes and token count are not hashed, so a known body under another name yields
 * the existing row. Queries for whole rows go through row_to_prompt, which parses the stored text
 * back into JSON.
 */
#include "tessel/metrics/prompts.h"

#include <system_error>

#include "common/json_record.h"
#include "common/json_strict.h"
#include "common/json_write.h"
#include "common/log.h"
#include "common/read_file.h"
#include "common/sha256.h"
#include "common/utf8.h"
#include "json_integer.h"

namespace tessel::metrics {
namespace {

namespace fs = std::filesystem;
constexpr const char* kLogTarget = "tessel_metrics::prompts";

// A body that does not parse is reported as a SQLite type mismatch on column 3, the position
// row_to_prompt reads the body from; the two indexes must change together.
Result<nlohmann::ordered_json> parse_stored_body(const std::string& text) {
  auto parsed = common::json::parse_ordered(text, common::json::DuplicateKeys::KeepLast);
  if (!parsed.ok())
    return common::fail(Error(common::sqlite::Error{
        SQLITE_MISMATCH, "Conversion error from type Text at index: 3, " + parsed.error().text()}));
  return std::move(parsed).value();
}

// Only the last extension is dropped: "a/b.v2.json" gives "b.v2". A path without a file name, or
// with a stem that is not valid UTF-8, gives "unknown".
std::string stem_of(const fs::path& path) {
  const fs::path stem = path.filename().empty() ? fs::path() : path.stem();
  const std::string text = stem.string();
  if (text.empty() || !common::is_valid_utf8(text)) return "unknown";
  return text;
}

}  // namespace

// The one serialization used for both hashing and storing. Changing its output would give known
// bodies new hashes, and they would be inserted a second time.
std::string prompt_body_text(const nlohmann::ordered_json& body) { return common::json::dump(body); }

std::string prompt_body_sha256(const nlohmann::ordered_json& body) { return common::sha256_hex(prompt_body_text(body)); }

// The statement must stand on a row selected with kPromptColumns, as the fields are read by
// position.
Result<PromptRow> row_to_prompt(const common::sqlite::Statement& row) {
  PromptRow prompt;
  prompt.body = TRY(parse_stored_body(row.text(3)));
  prompt.id = row.int64(0);
  prompt.sha256 = row.text(1);
  prompt.name = row.text(2);
  prompt.tokens_approx = row.optional_int64(4);
  prompt.first_seen_utc = row.text(5);
  prompt.notes = row.optional_text(6);
  return prompt;
}

// Reads the id alone, so an existence check neither loads nor parses the body.
Result<std::optional<int64_t>> find_prompt_id(Connection& conn, std::string_view sha256) {
  auto stmt = TRY(conn.prepare("SELECT id FROM prompts WHERE sha256 = ?1"));
  TRY_VOID(stmt.bind(1, sha256));
  if (!TRY(stmt.step())) return std::optional<int64_t>();
  return std::optional<int64_t>(stmt.int64(0));
}

Result<std::optional<PromptRow>> find_prompt_by_sha256(Connection& conn, std::string_view sha256) {
  auto stmt = TRY(conn.prepare("SELECT " + std::string(kPromptColumns) + "\n                 FROM prompts WHERE sha256 = ?1"));
  TRY_VOID(stmt.bind(1, sha256));
  if (!TRY(stmt.step())) return std::optional<PromptRow>();
  return std::optional<PromptRow>(TRY(row_to_prompt(stmt)));
}

// The hash is bound as given, so the caller must pass the one computed from this exact body_text.
Result<int64_t> insert_prompt(Connection& conn, const NewPrompt& prompt) {
  auto stmt = TRY(conn.prepare(
      "INSERT INTO prompts (sha256, name, body, tokens_approx, first_seen_utc, notes)\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  TRY_VOID(stmt.bind(1, prompt.sha256));
  TRY_VOID(stmt.bind(2, prompt.name));
  TRY_VOID(stmt.bind(3, prompt.body_text));
  TRY_VOID(stmt.bind(4, prompt.tokens_approx));
  TRY_VOID(stmt.bind(5, prompt.first_seen_utc));
  TRY_VOID(stmt.bind(6, prompt.notes));
  TRY_VOID(stmt.run());
  // Read straight after the insert: another insert on this connection would replace the value.
  return conn.last_insert_rowid();
}

Result<int64_t> PromptStore::get_or_insert(std::string_view name, const nlohmann::ordered_json& body,
                                           std::optional<int64_t> tokens_approx, std::optional<std::string_view> notes) {
  const std::string body_text = prompt_body_text(body);
  const std::string hash = common::sha256_hex(body_text);
  // An existing row is returned as it stands; the name, notes and token count of this call are
  // dropped.
  if (auto existing = TRY(find_prompt_id(conn_, hash))) return *existing;
  // Taken only when a row will be added, so first_seen_utc stays the time of the first insert.
  const std::string now = TRY(now_iso8601());
  return common::sqlite::transaction(conn_, [&]() -> Result<int64_t> {
    return insert_prompt(conn_, NewPrompt{hash, name, body_text, tokens_approx, notes, now});
  });
}

// Latest means most recently first seen. If body A is added on Monday, B on Tuesday and A again on
// Wednesday, all under one name, B is returned, because adding A again leaves its time alone.
Result<std::optional<PromptRow>> PromptStore::find_latest_by_name(std::string_view name) {
  auto stmt = TRY(conn_.prepare("SELECT " + std::string(kPromptColumns) +
                                "\n                 FROM prompts WHERE name = ?1"
                                "\n                 ORDER BY first_seen_utc DESC"
                                "\n                 LIMIT 1"));
  TRY_VOID(stmt.bind(1, name));
  if (!TRY(stmt.step())) return std::optional<PromptRow>();
  return std::optional<PromptRow>(TRY(row_to_prompt(stmt)));
}

Result<std::vector<PromptRow>> PromptStore::list() {
  auto stmt = TRY(conn_.prepare("SELECT " + std::string(kPromptColumns) + "\n             FROM prompts ORDER BY id"));
  std::vector<PromptRow> rows;
  while (TRY(stmt.step())) rows.push_back(TRY(row_to_prompt(stmt)));
  return rows;
}

Result<PromptFile> parse_prompt_file(const fs::path& path) {
  auto bytes = common::read_whole_file(path);
  if (!bytes.ok()) return common::fail(Error::io(bytes.error()));
  const std::string& text = bytes.value();
  // Checked before the JSON parse, so bad encoding is reported as an I/O error and not as an
  // invalid prompt.
  if (!common::is_valid_utf8(text)) return common::fail(Error::io(std::make_error_code(std::errc::illegal_byte_sequence)));

  auto parse_error = [&](const common::json::JsonError& e) {
    return Error::invalid_prompt(path.string() + ": JSON parse error: " + e.text());
  };
  auto parsed = common::json::read_json_object(text);
  if (!parsed.ok()) return common::fail(parse_error(parsed.error()));
  const nlohmann::ordered_json& object = parsed.value();

  PromptFile file;
  // A name that is present but not a string is treated like a missing one.
  if (auto it = object.find("name"); it != object.end() && it->is_string()) {
    file.name = it->get<std::string>();
  } else {
    file.name = stem_of(path);
    common::log(common::LogLevel::Warn, kLogTarget, "prompt file has no 'name' field — using file stem",
                {{"path", path.string()}, {"stem", file.name}});
  }
  // When both keys are present, messages wins and body is ignored. Only the value under the key is
  // kept, so files that differ just in their other fields share one hash.
  if (auto it = object.find("messages"); it != object.end()) {
    file.body = *it;
  } else if (auto body = object.find("body"); body != object.end()) {
    file.body = *body;
  } else {
    return common::fail(Error::invalid_prompt(path.string() + ": file has neither 'messages' nor 'body' key"));
  }
  if (auto it = object.find("tokens_approx"); it != object.end()) file.tokens_approx = json_as_i64(*it);
  if (auto it = object.find("notes"); it != object.end() && it->is_string()) file.notes = it->get<std::string>();
  return file;
}

Result<SyncCounts> sync_dir(PromptStore& store, const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return common::fail(Error::io(ec));
  SyncCounts counts;
  // A failed increment turns the iterator into the end iterator, which ends the loop; the check
  // after the loop then reports the error.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return common::fail(Error::io(ec));
    const fs::path path = it->path();
    std::error_code status_ec;
    // Subfolders are not entered, and the extension match is case-sensitive. A file whose status
    // cannot be read is passed over.
    if (!fs::is_regular_file(path, status_ec) || path.extension() != ".json") continue;
    // Counted before parsing: with three files, one malformed and two holding the same new body,
    // total is 3 and inserted is 1.
    ++counts.total;
    auto file = parse_prompt_file(path);
    // A bad file only costs itself, while a store error below ends the whole sync. Rows inserted
    // before that stay, since each insert has its own transaction.
    if (!file.ok()) {
      common::log(common::LogLevel::Warn, kLogTarget, "skipping prompt file due to parse error",
                  {{"path", path.string()}, {"error", file.error().message()}});
      continue;
    }
    // Asked before get_or_insert, whose returned id does not tell a new row from an old one.
    const bool known = TRY(find_prompt_id(store.connection(), prompt_body_sha256(file->body))).has_value();
    (void)TRY(store.get_or_insert(file->name, file->body, file->tokens_approx,
                                  file->notes ? std::optional<std::string_view>(*file->notes) : std::nullopt));
    if (!known) ++counts.inserted;
  }
  if (ec) return common::fail(Error::io(ec));
  return counts;
}

}  // namespace tessel::metrics
