#pragma once
// The prompt registry: a prompt is identified by the SHA-256 of its body's canonical JSON
// text, registered once and never changed. Prompt files are small JSON files, one prompt
// each, that a user keeps in a folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessel/metrics/schema.h"

namespace tessel::metrics {

struct PromptRow {
  int64_t id = 0;
  std::string sha256;
  std::string name;
  nlohmann::ordered_json body;
  std::optional<int64_t> tokens_approx;
  std::string first_seen_utc;
  std::optional<std::string> notes;
};

struct PromptFile {
  std::string name;
  nlohmann::ordered_json body;
  std::optional<int64_t> tokens_approx;
  std::optional<std::string> notes;
};

// The body as compact JSON, members in their order, numbers from their values: the text that
// is hashed and stored.
std::string prompt_body_text(const nlohmann::ordered_json& body);
// SHA-256 of prompt_body_text, 64 lower-case hexadecimal digits.
std::string prompt_body_sha256(const nlohmann::ordered_json& body);

// The columns every whole-row read selects, in the order row_to_prompt expects.
inline constexpr std::string_view kPromptColumns = "id, sha256, name, body, tokens_approx, first_seen_utc, notes";

// The current row of a statement over kPromptColumns. A body that is not JSON fails as a
// conversion failure of column 3.
Result<PromptRow> row_to_prompt(const common::sqlite::Statement& row);

// The id of the prompt with this hash, or none.
Result<std::optional<int64_t>> find_prompt_id(Connection& conn, std::string_view sha256);

// The whole prompt row with this hash, or none.
Result<std::optional<PromptRow>> find_prompt_by_sha256(Connection& conn, std::string_view sha256);

struct NewPrompt {
  std::string_view sha256;
  std::string_view name;
  std::string_view body_text;  // prompt_body_text of the body
  std::optional<int64_t> tokens_approx;
  std::optional<std::string_view> notes;
  std::string_view first_seen_utc;
};

// Inserts one prompt row in the caller's transaction; returns its id.
Result<int64_t> insert_prompt(Connection& conn, const NewPrompt& prompt);

// A handle over a borrowed connection of the metrics database.
class PromptStore {
 public:
  explicit PromptStore(Connection& conn) : conn_(conn) {}

  // The id of the prompt with this body, registering it first when it is new. An existing
  // row is never changed.
  Result<int64_t> get_or_insert(std::string_view name, const nlohmann::ordered_json& body,
                                std::optional<int64_t> tokens_approx, std::optional<std::string_view> notes);
  // The newest row of that exact name (by first_seen_utc), or none.
  Result<std::optional<PromptRow>> find_latest_by_name(std::string_view name);
  // Every row in ascending id order.
  Result<std::vector<PromptRow>> list();

  Connection& connection() { return conn_; }

 private:
  Connection& conn_;
};

// Reads one prompt file: the body is "messages" when present, else "body"; a "name" that is
// not a string gives the file's stem (with a warning).
Result<PromptFile> parse_prompt_file(const std::filesystem::path& path);

struct SyncCounts {
  size_t inserted = 0;  // files whose body was new
  size_t total = 0;     // *.json regular files seen, unparseable ones included
};

// Registers every *.json prompt file directly in the folder, skipping (with a warning) those
// that do not parse. Rows inserted before a failure stay.
Result<SyncCounts> sync_dir(PromptStore& store, const std::filesystem::path& folder);

}  // namespace tessel::metrics
