/*
 * Exercises loading, strict parsing, rendering and redaction through the public interface, with
 * files kept in temporary folders. Most parsing cases feed TOML text straight to parse, while the
 * load tests cover what a file adds: its path, whether it existed and the error contexts. The
 * round-trip test ties writer and reader together, so a key that only one of them knows tends to
 * show up there.
 */
#include "quarry/config/config.h"

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace quarry {
namespace {

// EXPECT_FALSE does not stop the test, so a text that parses after all yields an empty message
// instead of asking a good result for its error.
std::string parse_error(std::string_view text) {
  auto r = config::parse(text);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? "" : r.error().display();
}

TEST(ConfigTest, MissingDefaultFileGivesDefaultsAndCreatesNothing) {
  testkit::TempDir dir;
  // Both variables are arranged before load runs, because an absolute XDG_DATA_HOME would take the
  // place of the folder under HOME.
  testkit::ScopedEnv home("HOME", dir.path().c_str());
  testkit::ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  auto loaded = config::load(std::nullopt);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  EXPECT_FALSE(loaded->existed);
  EXPECT_EQ(loaded->path, dir.path() / ".local/share/quarry/config.toml");
  // The loaded record carries an origin path and Config{} does not; they still compare equal
  // because ConfigOrigin's comparison always returns true.
  EXPECT_EQ(loaded->config, Config{});
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".local"));
  EXPECT_EQ(loaded->config.source.root, "~/Documents");
  EXPECT_EQ(loaded->config.index.database_path, "~/.local/share/quarry/index.sqlite");
  // The record keeps the tilde, and index_dir expands it against the temporary HOME.
  EXPECT_EQ(loaded->config.index_dir()->string(), (dir.path() / ".local/share/quarry").string());
}

TEST(ConfigTest, ExplicitPathMustExist) {
  testkit::TempDir dir;
  auto r = config::load(dir / "nope.toml");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "could not read config file " + (dir / "nope.toml").string());
  // Two entries: the context naming the file and the operating system's cause beneath it.
  EXPECT_EQ(r.error().chain().size(), 2u);
}

TEST(ConfigTest, EmptyOrCommentOnlyFileIsAllDefaults) {
  testkit::TempDir dir;
  auto path = dir.write("c.toml", "# nothing here\n\n");
  auto r = config::load(path);
  ASSERT_TRUE(r.ok());
  // This flag is what tells an empty file from a missing one, as both give the default record.
  EXPECT_TRUE(r->existed);
  EXPECT_EQ(r->config, Config{});
}

TEST(ConfigTest, PartialSectionKeepsOtherDefaults) {
  auto r = config::parse("[llm]\nmodel = \"m\"\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->llm.model, "m");
  EXPECT_EQ(r->llm.base_url, "http://127.0.0.1:1234/v1");
  EXPECT_EQ(r->llm.vision_model, "");
  EXPECT_FALSE(r->llm.api_key.has_value());
  EXPECT_EQ(r->llm.max_tokens, 1024u);
  EXPECT_TRUE(r->llm.enrich);
  auto off = config::parse("[llm]\nmax_tokens = 512\nenrich = false\n");
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off->llm.max_tokens, 512u);
  EXPECT_FALSE(off->llm.enrich);
  // An inline table and a dotted key must work like section headers, and an empty api_key must
  // count as set.
  auto inline_table = config::parse("llm = { model = \"m\" }\nembeddings.api_key = \"\"\n");
  ASSERT_TRUE(inline_table.ok());
  EXPECT_EQ(inline_table->llm.model, "m");
  EXPECT_EQ(inline_table->embeddings.api_key, std::optional<std::string>(""));
}

TEST(ConfigTest, BadValuesNameTheKeyAndWhatWasExpected) {
  struct Case {
    const char* text;
    // Only a part of the message, since the full report also quotes the source line and the
    // marker.
    const char* expected_part;
  } cases[] = {
      {"[transcription]\nenabled = true\nlanguage = \"en\"\n",
       "unknown field `language`, expected `enabled` or `whisper_model`"},
      {"[extra]\n", "unknown field `extra`, expected one of `source`, `llm`, `embeddings`, `transcription`, "
                    "`watch`, `index`, `retrieval`, `research`, `service`, `privacy`"},
      {"[source]\nmax_file_mb = -1\n", "invalid value: integer `-1`, expected u64 for key `source.max_file_mb`"},
      {"[embeddings]\nbatch_size = 4294967296\n", "invalid value: integer `4294967296`, expected u32"},
      {"[embeddings]\nbatch_size = 1.5\n", "invalid type: floating point `1.5`, expected u32 for key `embeddings.batch_size`"},
      {"llm = 5\n", "invalid type: integer `5`, expected struct LlmConfig"},
      {"[source]\nexclude_globs = [\"a\", 3]\n", "invalid type: integer `3`, expected a string"},
      {"[privacy]\nallow_remote_endpoints = \"yes\"\n", "invalid type: string \"yes\", expected a boolean"},
      {"[llm]\nmax_tokens = -1\n", "invalid value: integer `-1`, expected u32 for key `llm.max_tokens`"},
      {"[llm]\nenrich = 0\n", "invalid type: integer `0`, expected a boolean for key `llm.enrich`"},
      {"[llm]\nmodel = \"a\"\nmodel = \"b\"\n", "TOML parse error at line 3"},
  };
  for (const auto& c : cases) {
    auto message = parse_error(c.text);
    EXPECT_NE(message.find(c.expected_part), std::string::npos) << c.text << "\n" << message;
    // rfind with position 0 can match only at the start, so this is a prefix check. The duplicate
    // `model` comes from the TOML parser and the other cases from quarry's own checks, yet all
    // must open alike.
    EXPECT_EQ(message.rfind("TOML parse error at line ", 0), 0u) << message;
  }
}

TEST(ConfigTest, LoadWrapsParseErrorsInTwoContexts) {
  testkit::TempDir dir;
  auto path = dir.write("c.toml", "[watch]\ndebounce_ms = \"soon\"\n");
  auto r = config::load(path);
  ASSERT_FALSE(r.ok());
  const auto& chain = r.error().chain();
  // The chain runs from the outermost context to the cause: load's two contexts, then parse's
  // report.
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0], "in config file " + path.string());
  EXPECT_EQ(chain[1], "config file is not valid TOML for quarry");
  // `debounce_ms = ` takes 14 characters, so the value starts at column 15.
  EXPECT_NE(chain[2].find("TOML parse error at line 2, column 15"), std::string::npos) << chain[2];
  EXPECT_NE(chain[2].find("debounce_ms = \"soon\""), std::string::npos);
}

TEST(ConfigTest, MaxFileMbZeroIsAccepted) {
  auto r = config::parse("[source]\nmax_file_mb = 0\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->source.max_file_mb, 0u);
}

TEST(ConfigTest, DefaultRenderingKeepsEveryKeyOnOneLine) {
  auto text = *Config{}.to_toml_pretty();
  EXPECT_EQ(text.rfind("[source]\n", 0), 0u);
  EXPECT_TRUE(text.ends_with("\n[privacy]\nallow_remote_endpoints = false\n"));
  // With no token set, [service] has a header and no keys.
  EXPECT_NE(text.find("\n[service]\n\n[privacy]"), std::string::npos);
  EXPECT_NE(text.find("exclude_globs = []\n"), std::string::npos);
  EXPECT_NE(text.find("include_extensions = [\"pdf\", \"txt\", \"md\", \"html\", \"csv\", \"png\", \"jpg\", "
                      "\"jpeg\", \"heic\", \"mp3\", \"mp4\", \"m4a\", \"wav\", \"ogg\", \"oga\", \"opus\", "
                      "\"flac\", \"webm\", \"mov\", \"mkv\"]\n"),
            std::string::npos);
  // There is no api_key line between base_url and model, because an unset secret is left out.
  EXPECT_NE(text.find("[llm]\nbase_url = \"http://127.0.0.1:1234/v1\"\nmodel = \"\"\nvision_model = \"\"\n"
                      "max_tokens = 1024\nenrich = true\n\n"),
            std::string::npos);
}

TEST(ConfigTest, RedactedSecretsShowBetweenNeighbours) {
  Config c;
  c.llm.api_key = "sk-secret";
  c.service.http_token = "tok";
  auto text = *c.redacted().to_toml_pretty();
  // The placeholder must appear where the key itself would, between its neighbours.
  EXPECT_NE(text.find("base_url = \"http://127.0.0.1:1234/v1\"\napi_key = \"<redacted>\"\nmodel = \"\""),
            std::string::npos);
  EXPECT_NE(text.find("http_token = \"<redacted>\""), std::string::npos);
  EXPECT_EQ(text.find("sk-secret"), std::string::npos);
  // Redaction must not make an unset secret look set.
  EXPECT_FALSE(c.redacted().embeddings.api_key.has_value());
}

TEST(ConfigTest, RenderingReadsBackToTheSameRecord) {
  Config c;
  // Backslashes, both kinds of quote, a tab and a newline test that escaping survives the trip in
  // single texts and in lists.
  c.source.root = "C:\\docs \"quoted\" it's";
  c.source.exclude_globs = {"**/*.tmp", "a\\b\"c", "tab\there", "line\nbreak"};
  // Set but empty, which must not read back as unset.
  c.llm.api_key = "";
  c.embeddings.base_url = "http://localhost:8080/v1/";
  // The largest value a signed 64-bit TOML integer can hold, hence the largest that reads back.
  c.watch.debounce_ms = 9223372036854775807ull;
  // The top of the u32 range; one more would be refused.
  c.retrieval.result_limit = 4294967295u;
  c.privacy.allow_remote_endpoints = true;
  auto text = *c.to_toml_pretty();
  EXPECT_NE(text.find("exclude_globs = [\"**/*.tmp\", \"a\\\\b\\\"c\", \"tab\\there\", \"line\\nbreak\"]\n"),
            std::string::npos)
      << text;
  auto back = config::parse(text);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(*back, c);
}

TEST(ConfigTest, IndexDirIsTheDatabaseParent) {
  Config c;
  c.index.database_path = "index.sqlite";
  // A bare file name has an empty parent, while the root below is returned as it is.
  EXPECT_EQ(c.index_dir()->string(), "");
  c.index.database_path = "/";
  EXPECT_EQ(c.index_dir()->string(), "/");
  c.index.database_path = "/var/q/index.sqlite";
  EXPECT_EQ(c.index_dir()->string(), "/var/q");
}

}  // namespace
}  // namespace quarry
