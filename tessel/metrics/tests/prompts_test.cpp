/*
 * Covers prompts from JSON file to database row. A prompt body is written as canonical JSON text,
 * the SHA-256 of that text identifies it, and the store keeps one row per hash. File parsing turns
 * a JSON file into a name, body and token count or an error, and folder sync feeds the parsed
 * files to the store. The tests follow that path from hashing to sync, each with its own temporary
 * database or folder.
 */
#include "tessel/metrics/prompts.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/sha256.h"
#include "fixture.h"

namespace tessel::metrics {
namespace {

using testing::TempDb;
using Json = nlohmann::ordered_json;

// Keeps object keys in the order they were written, which matters because that order is part of
// the hash. Meant for valid literals only, as the result is unwrapped without a check.
Json parse(std::string_view text) { return common::json::parse_ordered(text).value(); }

// The text is hashed, so a change in formatting would give known prompts new identities. Spacing
// goes and key order stays; 1.50 becomes 1.5, 1e3 becomes 1000.0, -0 becomes 0, and the largest
// unsigned 64-bit integer keeps all its digits. Control characters stay escaped, while an escaped
// slash or é is written plainly.
TEST(PromptBody, CanonicalTextAndHash) {
  struct Case {
    std::string_view source, canonical;
  } cases[] = {
      {R"("Hello")", R"("Hello")"},
      {R"({ "b" : 1, "a" : [true, null] })", R"({"b":1,"a":[true,null]})"},
      {R"([1.50, 2.0, -0, 1e3, 18446744073709551615])", R"([1.5,2.0,0,1000.0,18446744073709551615])"},
      {R"("tab\t nl\n \u0001 \/ é \u00e9")", "\"tab\\t nl\\n \\u0001 / é é\""},
  };
  for (const auto& c : cases) {
    const Json body = parse(c.source);
    EXPECT_EQ(prompt_body_text(body), c.canonical) << c.source;
    EXPECT_EQ(prompt_body_sha256(body), common::sha256_hex(c.canonical));
  }
  // A string body is hashed with its JSON quotes, not as bare text.
  EXPECT_EQ(prompt_body_sha256(Json("Hello")), common::sha256_hex("\"Hello\""));
  // Equal content in another key order counts as a different prompt.
  EXPECT_NE(prompt_body_sha256(parse(R"({"b":1,"a":2})")), prompt_body_sha256(parse(R"({"a":2,"b":1})")));
}

TEST(PromptStore, RegistersEachBodyOnceUnderItsFirstName) {
  TempDb db;
  PromptStore store(db.conn);
  const int64_t first = store.get_or_insert("first", Json("Hello"), 5, "n").value();
  // The body decides, not the name: the second call returns the existing id and leaves the first
  // name, token count and notes as they were, even though it passes different ones.
  const int64_t again = store.get_or_insert("second", Json("Hello"), std::nullopt, std::nullopt).value();
  EXPECT_EQ(first, again);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM prompts"), 1);

  auto rows = store.list().value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "first");
  EXPECT_EQ(rows[0].body, Json("Hello"));
  EXPECT_EQ(rows[0].sha256, common::sha256_hex("\"Hello\""));
  EXPECT_EQ(rows[0].tokens_approx, 5);
  EXPECT_EQ(rows[0].notes, "n");
  EXPECT_TRUE(is_iso8601_with_offset(rows[0].first_seen_utc));
  // The column holds JSON text, so a string body is stored with its quotes.
  EXPECT_EQ(db.text("SELECT body FROM prompts"), "\"Hello\"");
}

TEST(PromptStore, LatestByNameAndListFailure) {
  TempDb db;
  PromptStore store(db.conn);
  EXPECT_FALSE(store.find_latest_by_name("greeting").value().has_value());
  // Rows are written directly to control their times. The newest one differs only in the case of
  // its name, so h2 is the right answer only if names are compared exactly.
  db.exec("INSERT INTO prompts (sha256, name, body, first_seen_utc) VALUES "
          "('h1', 'greeting', '\"a\"', '2025-01-01T00:00:00Z'), ('h2', 'greeting', '\"b\"', '2025-02-01T00:00:00Z'),"
          "('h3', 'Greeting', '\"c\"', '2025-03-01T00:00:00Z')");
  auto latest = store.find_latest_by_name("greeting").value();
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->sha256, "h2");
  EXPECT_EQ(store.list().value().size(), 3u);

  // One body that is not JSON makes the whole listing fail, where the same call just returned
  // three rows. The index in the message is the zero-based position of the column in the query.
  db.exec("INSERT INTO prompts (sha256, name, body, first_seen_utc) VALUES ('h4', 'bad', 'not json', 't')");
  auto listed = store.list();
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().kind(), ErrorKind::Sqlite);
  EXPECT_EQ(listed.error().message().rfind("sqlite: Conversion error from type Text at index: 3, ", 0), 0u)
      << listed.error().message();
}

// When both keys are present, messages wins over body, and a null body still counts as given. A
// name that is not a string falls back to the file stem with a warning. Token counts must be JSON
// integers that fit int64: -3 is kept, while 512.0, "512" and 9223372036854775808, one past the
// maximum, are dropped without failing the file.
TEST(PromptFiles, ParseRulesAndFailures) {
  testkit::TempDir dir("prompt-files");
  struct Case {
    std::string file, contents;
    std::string name, body;  // body as compact JSON; empty name: expect an error
    std::optional<int64_t> tokens;
    std::string error;
  } cases[] = {
      {"both.json", R"({"name":"n","messages":[{"role":"user"}],"body":"b","tokens_approx":512,"notes":"x"})", "n",
       R"([{"role":"user"}])", 512, ""},
      {"greeting.json", R"({"name":42,"body":"hi","tokens_approx":512.0})", "greeting", R"("hi")", std::nullopt, ""},
      {"neg.json", R"({"name":"n","body":null,"tokens_approx":-3})", "n", "null", -3, ""},
      {"str.json", R"({"name":"n","body":1,"tokens_approx":"512"})", "n", "1", std::nullopt, ""},
      {"big.json", R"({"name":"n","body":1,"tokens_approx":9223372036854775808})", "n", "1", std::nullopt, ""},
      {"only.json", R"({"name":"n"})", "", "", std::nullopt, "file has neither 'messages' nor 'body' key"},
      {"array.json", "[1]", "", "", std::nullopt, "JSON parse error: invalid type: sequence, expected a map"},
      {"broken.json", "{", "", "", std::nullopt, "JSON parse error: "},
  };
  for (const auto& c : cases) {
    const auto path = dir.write(c.file, c.contents);
    // A fresh capture per case, so that the warning for greeting.json cannot be counted against a
    // later file.
    common::LogCapture capture;
    auto parsed = parse_prompt_file(path);
    if (c.name.empty()) {
      ASSERT_FALSE(parsed.ok()) << c.file;
      EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidPrompt);
      // Compares the start of the message only, since the parser's own wording follows for broken
      // JSON.
      EXPECT_EQ(parsed.error().message().rfind("ingest: missing or invalid prompt — " + path.string() + ": " + c.error, 0), 0u)
          << parsed.error().message();
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << c.file << ": " << parsed.error().message();
    EXPECT_EQ(parsed->name, c.name);
    EXPECT_EQ(parsed->body.dump(), c.body);
    EXPECT_EQ(parsed->tokens_approx, c.tokens) << c.file;
    EXPECT_EQ(capture.contains(common::LogLevel::Warn, "prompt file has no 'name' field — using file stem"),
              c.file == "greeting.json");
  }
  // A file that cannot be read is an Io error, distinct from the InvalidPrompt kind for bad
  // contents.
  auto missing = parse_prompt_file(dir / "absent.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

TEST(PromptFiles, SyncRegistersJsonFilesOfTheFolderOnly) {
  TempDb db;
  PromptStore store(db.conn);
  testkit::TempDir dir("prompt-sync");
  // Only a.json and b.json qualify. The suffix is matched with its case, so c.JSON is passed over,
  // and x.json is a folder, which is neither read as a file nor searched.
  dir.write("a.json", R"({"name":"a","body":"alpha"})");
  dir.write("b.json", "{ not json");
  dir.write("c.JSON", R"({"name":"c","body":"gamma"})");
  dir.write("notes.txt", R"({"name":"t","body":"text"})");
  dir.write("x.json/inner.json", R"({"name":"i","body":"inner"})");

  common::LogCapture capture;
  auto first = sync_dir(store, dir.path()).value();
  // The total counts the files considered, including the broken one that was skipped, so it is 2
  // while one prompt is inserted.
  EXPECT_EQ(first.inserted, 1u);
  EXPECT_EQ(first.total, 2u);
  auto skipped = capture.find("skipping prompt file due to parse error");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(*skipped[0].field("path"), (dir / "b.json").string());
  EXPECT_EQ(skipped[0].target, "tessel_metrics::prompts");

  // Syncing again inserts nothing, because the body of a.json is already known by its hash, but
  // the total stays the same.
  auto second = sync_dir(store, dir.path()).value();
  EXPECT_EQ(second.inserted, 0u);
  EXPECT_EQ(second.total, 2u);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM prompts"), 1);

  auto missing = sync_dir(store, dir / "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace tessel::metrics
