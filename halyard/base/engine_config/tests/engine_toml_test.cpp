/*
 * Pins the line-based TOML editing down to the exact bytes. The set cases run twice, first on text
 * alone and then through a real file, where a refusal must leave the content as it was and log a
 * reason. Other tests cover encoding, permissions and raw values, and the last one compares this
 * reader with quarry's parser on the same array.
 */
#include "halyard/base/engine_config/engine_toml.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "quarry/config/config.h"
#include "testkit/halyard/log_capture.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

// The reverse of the order in kLLMPairs, because each missing key is inserted directly under the
// header and pushes the earlier ones down.
const std::string kLLMKeys =
    "vision_model = \"m\"\n"
    "model = \"m\"\n"
    "base_url = \"http://127.0.0.1:7659/v1\"";
const EngineTOML::Pairs kLLMPairs = {
    {"base_url", "\"http://127.0.0.1:7659/v1\""}, {"model", "\"m\""}, {"vision_model", "\"m\""}};

struct SetCase {
  const char* name;
  std::string before;
  std::string section;
  EngineTOML::Pairs pairs;
  std::optional<std::string> after;  // nothing: refused, the file stays as it was
};

TEST(EngineTOMLTest, SetRewritesOnlyTheKeysItIsGiven) {
  // Has two traps for a line scanner: a string that begins with "[draft]", and a nested array
  // whose line starts with a bracket. If either were taken for a header, the section would end
  // early and root would not be found.
  const std::string multiLine =
      "[source]\n"
      "exclude_globs = [\n"
      "  \"a/**\",  # kept \"quoted\" note\n"
      "  \"[draft]/**\",\n"
      "]\n"
      "matrix = [\n"
      "[1, 2],\n"
      "]\n"
      "root = \"~/Docs\"\n";
  // Where a key already exists, its place in the file is kept whatever the order of the pairs. In
  // the carriage-return case the untouched header keeps its "\r" and the rewritten line has none.
  // The refused cases cover a file that was broken before the edit as well as one the new value
  // would break.
  const SetCase cases[] = {
      {"missing section, no final line feed", "[source]\nroot = \"~/Docs\"", "llm", kLLMPairs,
       "[source]\nroot = \"~/Docs\"\n\n[llm]\n" + kLLMKeys},
      {"missing section after a final line feed", "[source]\nroot = \"~/Docs\"\n", "llm", kLLMPairs,
       "[source]\nroot = \"~/Docs\"\n\n[llm]\n" + kLLMKeys},
      {"empty file", "", "llm", kLLMPairs, "[llm]\n" + kLLMKeys},
      {"a comment and key=value without spaces are kept in order",
       "[llm]\n# which model\nmodel = \"old\"   # was\nbase_url=\"http://x\"\nvision_model = \"old\"\n", "llm", kLLMPairs,
       "[llm]\n# which model\nmodel = \"m\"\nbase_url = \"http://127.0.0.1:7659/v1\"\nvision_model = \"m\"\n"},
      {"a model_name line is not the model key", "[llm]\nmodel_name = \"x\"\n", "llm", {{"model", "\"m\""}},
       "[llm]\nmodel = \"m\"\nmodel_name = \"x\"\n"},
      {"keys of the next section are not touched", "[llm]\n[other]\nmodel = \"z\"\n", "llm", {{"model", "\"m\""}},
       "[llm]\nmodel = \"m\"\n[other]\nmodel = \"z\"\n"},
      {"a header with spaces and a comment is found", "[ llm ] # inference\nmodel = \"a\"\n", "llm",
       {{"model", "\"m\""}}, "[ llm ] # inference\nmodel = \"m\"\n"},
      {"a multi-line array is replaced whole; bracket lines inside values are not headers", multiLine, "source",
       {{"exclude_globs", "[\"a/**\"]"}, {"root", "\"/data\""}},
       "[source]\nexclude_globs = [\"a/**\"]\nmatrix = [\n[1, 2],\n]\nroot = \"/data\"\n"},
      {"carriage returns", "[llm]\r\nmodel = \"a\"\r\n", "llm", {{"model", "\"m\""}}, "[llm]\r\nmodel = \"m\"\n"},
      {"duplicate sections are not valid TOML", "[llm]\nmodel = \"a\"\n[llm]\nmodel = \"b\"\n", "llm",
       {{"model", "\"m\""}}, std::nullopt},
      {"a value that would break the file", "[llm]\nmodel = \"a\"\n", "llm", {{"model", "[\"unclosed\""}},
       std::nullopt},
      {"a file that is not TOML already", "[llm\nmodel = \"a\"\n", "llm", {{"model", "\"m\""}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EngineTOML::setText(c.before, c.section, c.pairs), c.after);

    testkit::TempDir dir;
    const auto file = dir.write("quarry/config.toml", c.before);
    // Created anew for each case, so a message from an earlier refusal can't satisfy the check
    // below.
    testkit::HalyardLogCapture log;
    EXPECT_EQ(EngineTOML::set(file, c.section, c.pairs), c.after.has_value());
    EXPECT_EQ(testkit::read_file(file), c.after.value_or(c.before));
    // The message has to appear exactly when the change is refused: a successful write must not
    // log it either.
    EXPECT_EQ(log.contains(LogCategory::general, "could not update " + file.string() + ": "), !c.after);
  }
}

TEST(EngineTOMLTest, SetLeavesAFileThatIsNotUtf8AsItIs) {
  testkit::TempDir dir;
  // 0xE9 followed by a quote is not a complete UTF-8 sequence, and 0xFF can't occur in UTF-8 at
  // all, so both the value and the comment make the file unreadable as text.
  const std::string bytes = "[llm]\nmodel = \"caf\xe9\"\n# \xff\n";
  const auto file = dir.write("config.toml", bytes);
  testkit::HalyardLogCapture log;
  EXPECT_FALSE(EngineTOML::set(file, "llm", {{"model", "\"m\""}}));
  EXPECT_EQ(testkit::read_file(file), bytes);
  EXPECT_TRUE(log.contains(LogCategory::general, "is not UTF-8"));
  EXPECT_EQ(EngineTOML::value(file, "llm", "model"), std::nullopt);
}

TEST(EngineTOMLTest, SetCreatesAMissingFileForTheUserAndKeepsAnExistingFilesMode) {
  testkit::TempDir dir;
  // The courier folder doesn't exist yet, so set has to make it as well.
  const auto created = dir / "courier/config.toml";
  ASSERT_TRUE(EngineTOML::set(created, "privacy", {{"index_attachment_contents", "true"}}));
  EXPECT_EQ(testkit::read_file(created), "[privacy]\nindex_attachment_contents = true");
  struct stat st{};
  ASSERT_EQ(::stat(created.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto existing = dir.write("quarry/config.toml", "[llm]\n");
  // A mode other than 0600, so the test would notice if the mode for new files were applied to an
  // existing one.
  ASSERT_EQ(::chmod(existing.c_str(), 0640), 0);
  ASSERT_TRUE(EngineTOML::set(existing, "llm", {{"model", "\"m\""}}));
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A regular file stands where the folder should be, so the folder can't be created and the write
  // fails. That failure has to come back as false with a log message.
  const auto blocked = dir.write("blocked", "") / "config.toml";
  testkit::HalyardLogCapture log;
  EXPECT_FALSE(EngineTOML::set(blocked, "llm", {{"model", "\"m\""}}));
  EXPECT_TRUE(log.contains(LogCategory::general, "could not update " + blocked.string()));
}

TEST(EngineTOMLTest, ValueIsTheRawTextOfTheFirstSectionsKey) {
  testkit::TempDir dir;
  // Reading doesn't validate: the repeated section would be refused by set, yet value still
  // answers from the first one. The listed array mixes a comment, a literal string holding a
  // double quote, an empty string and a trailing comma.
  const auto file = dir.write("config.toml",
                              "[source]\n"
                              "root = \"~/Docs\" # where\n"
                              "exclude_globs = [\"a/**\", \"b c/**\"]\n"
                              "listed = [\n  \"x\", # one\n  'y\"',\n  \"\",\n]\n"
                              "[source]\n"
                              "root = \"second\"\n");
  // The raw text keeps its quotes and the comment after it; callers that want the bare string go
  // through stringsIn.
  EXPECT_EQ(EngineTOML::value(file, "source", "root"), "\"~/Docs\" # where");
  EXPECT_EQ(EngineTOML::stringArray(file, "source", "exclude_globs"), (std::vector<std::string>{"a/**", "b c/**"}));
  EXPECT_EQ(EngineTOML::stringArray(file, "source", "listed"), (std::vector<std::string>{"x", "y\"", ""}));
  EXPECT_EQ(EngineTOML::value(file, "source", "missing"), std::nullopt);
  EXPECT_EQ(EngineTOML::value(file, "llm", "root"), std::nullopt);
  EXPECT_TRUE(EngineTOML::stringArray(dir / "absent.toml", "source", "exclude_globs").empty());
}

TEST(EngineTOMLTest, ArrayLiteralReadsBackAsTheSameListHereAndInQuarry) {
  // Characters that need escaping sit next to ones that only look special: "#not a comment" must
  // not start a comment inside its quotes, and the empty string must not be dropped.
  const std::vector<std::string> globs = {
      "a/**", "say \"hi\"/**", "back\\slash/**", "tab\there", "new\nline", "ctl\x01\x1f", "del\x7f", "ünï ✓", "", "#not a comment"};
  const std::string literal = EngineTOML::arrayLiteral(globs);
  // The line feed in one of the globs has to be written as an escape, which keeps the array on a
  // single line.
  EXPECT_EQ(literal.find('\n'), std::string::npos);
  EXPECT_EQ(EngineTOML::stringsIn(literal), globs);

  // Reading back with stringsIn alone would miss a mistake shared by this writer and reader, so a
  // second parser has to agree.
  auto parsed = quarry::config::parse("[source]\nexclude_globs = " + literal + "\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error().display();
  EXPECT_EQ(parsed->source.exclude_globs, globs);

  EXPECT_EQ(EngineTOML::arrayLiteral({}), "[]");
  EXPECT_EQ(EngineTOML::arrayLiteral({"a", "b\"c"}), "[\"a\", \"b\\\"c\"]");
}

}  // namespace
}  // namespace halyard
