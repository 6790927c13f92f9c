/*
 * Checks how scope files in TOML become lists of models. ScopeFile::parse takes text and reports
 * errors as a plain string; ScopeFile::load reads a path, goes through the same rules and puts the
 * path and the failed step in front of the message. The tests cover sorting by order, what is kept
 * or ignored, the wording and position of errors, and files that cannot be read as text.
 */
#include "tessel/metrics/scope.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testkit/result_checks.h"
#include "testkit/temp_dir.h"

namespace tessel::metrics {
namespace {

// A [[model]] section with the required keys and the given order text.
std::string model_section(std::string_view name_space, std::string_view name, std::string_view order,
                          std::string_view extra = "") {
  return "[[model]]\nnamespace = \"" + std::string(name_space) + "\"\nname = \"" + std::string(name) +
         "\"\narch = \"qwen3\"\nweight_quant_display = \"4-bit\"\norder = " + std::string(order) + "\n" +
         std::string(extra) + "\n";
}

std::vector<std::string> names_in_order(const ScopeFile& scope) {
  std::vector<std::string> names;
  // Joins name and order, as in "a@1", so that one comparison covers both the sequence and the
  // numbers.
  for (const ScopeModel& m : scope.model) names.push_back(m.name + "@" + std::to_string(m.order));
  return names;
}

TEST(ScopeFile, ReadsModelsSortedByOrder) {
  struct Case {
    std::string text;
    std::vector<std::string> order;
  } cases[] = {
      {"", {}},
      {"title = \"page\"\n[other]\nx = 1\n", {}},
      {model_section("ns", "c", "3") + model_section("ns", "a", "1") + model_section("ns", "b", "2"), {"a@1", "b@2", "c@3"}},
      {model_section("ns", "zero", "0") + model_section("ns", "neg", "-5"), {"neg@-5", "zero@0"}},
      {"model = [{namespace = \"ns\", name = \"x\", arch = \"a\", weight_quant_display = \"w\", order = 2},"
       " {namespace = \"ns\", name = \"y\", arch = \"a\", weight_quant_display = \"w\", order = 1}]\n",
       {"y@1", "x@2"}},
  };
  // A file without models is valid and gives an empty list, even with unknown keys and tables in
  // it. Negative orders sort before zero, and an inline array reads the same as [[model]]
  // sections.
  for (const Case& c : cases) {
    auto scope = ScopeFile::parse(c.text);
    ASSERT_TRUE(scope.ok()) << c.text << "\n" << scope.error();
    EXPECT_EQ(names_in_order(*scope), c.order) << c.text;
  }
}

TEST(ScopeFile, KeepsAliasesUnsupportedBackendsAndTextsAsWritten) {
  const std::string text = model_section("mlx-community", " Qwen3 ", "7",
                                         "notes = \"ignored\"\n"
                                         "[[model.aliases]]\nnamespace = \"hf\"\nname = \"Qwen/Qwen3\"\nextra = 1\n"
                                         "[[model.aliases]]\nnamespace = \"local\"\nname = \"qwen3\"\n"
                                         "[[model.unsupported]]\nbackend = \"ollama\"\nreason = \"no PARO build\"\n"
                                         "[[model.unsupported]]\nbackend = \"MLX_LM\"\n") +
                           model_section("ns", "bare", "8");
  auto scope = ScopeFile::parse(text);
  ASSERT_TRUE(scope.ok()) << scope.error();
  ASSERT_EQ(scope->model.size(), 2u);
  // Compares the whole model at once. The spaces in the name and the case of MLX_LM stay as
  // written, the unknown keys notes and extra leave no trace, and a missing reason is nullopt.
  EXPECT_EQ(scope->model[0], (ScopeModel{"mlx-community", " Qwen3 ", "qwen3", "4-bit", 7,
                                         {{"hf", "Qwen/Qwen3"}, {"local", "qwen3"}},
                                         {{"ollama", "no PARO build"}, {"MLX_LM", std::nullopt}}}));
  EXPECT_TRUE(scope->model[1].aliases.empty());
  EXPECT_TRUE(scope->model[1].unsupported.empty());
}

TEST(ScopeFile, RefusesMalformedFilesWithTheReadersReport) {
  struct Case {
    std::string text;
    std::string says;  // a piece of the message
  } cases[] = {
      {model_section("a", "x", "2") + model_section("b", "y", "2"), "duplicate order=2 on model b/y"},
      {model_section("a", "x", "-3") + model_section("b", "y", "1") + model_section("c", "z", "-3"),
       "duplicate order=-3 on model c/z"},
      {model_section("a", "x", "1.0"), "invalid type: floating point `1.0`, expected i64"},
      {model_section("a", "x", "\"1\""), "invalid type: string \"1\", expected i64"},
      {"[[model]]\nnamespace = \"a\"\nname = \"x\"\narch = \"q\"\nweight_quant_display = \"w\"\n", "missing field `order`"},
      {"[model]\nnamespace = \"a\"\nname = \"x\"\narch = \"q\"\nweight_quant_display = \"w\"\norder = 1\n",
       "invalid type: map, expected a sequence"},
      {"model = [\"qwen\"]\n", "invalid type: string \"qwen\", expected struct ScopeModel"},
      {model_section("a", "x", "1", "[[model.aliases]]\nnamespace = \"hf\"\n"), "missing field `name`"},
      {model_section("a", "x", "1", "[[model.unsupported]]\nreason = \"r\"\n"), "missing field `backend`"},
      {model_section("a", "x", "1", "[[model.unsupported]]\nbackend = 5\n"), "invalid type: integer `5`, expected a string"},
      {"[[model]]\nname = \"x\"\nname = \"y\"\n", "TOML parse error at line 3"},
      {"[[model]\n", "TOML parse error at line 1"},
  };
  for (const Case& c : cases) {
    auto scope = ScopeFile::parse(c.text);
    ASSERT_FALSE(scope.ok()) << c.text;
    // Looks for a piece of the message, since most reports also quote the offending line. For a
    // repeated order the later model is named: with orders -3, 1 and -3 that is c/z.
    EXPECT_NE(scope.error().find(c.says), std::string::npos) << c.text << "\n---\n" << scope.error();
  }
  // The duplicate order is the whole message, and shape errors show where they lie.
  EXPECT_EQ(ScopeFile::parse(cases[0].text).error(), "duplicate order=2 on model b/y");
  EXPECT_EQ(ScopeFile::parse(cases[2].text).error().substr(0, 37), "TOML parse error at line 6, column 9\n");
  // A missing field has no place of its own, so the report points at the header of the table that
  // lacks it.
  EXPECT_EQ(ScopeFile::parse(cases[7].text).error(),
            "TOML parse error at line 7, column 1\n  |\n7 | [[model.aliases]]\n  | ^\nmissing field `name`");
}

TEST(ScopeFile, LoadNamesThePath) {
  testkit::TempDir dir("tessel-scope");
  const auto good = dir / "scope.toml";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before load opens it.
  std::ofstream(good) << model_section("ns", "m", "1");
  auto loaded = ScopeFile::load(good);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(names_in_order(*loaded), std::vector<std::string>{"m@1"});

  const auto duplicate = dir / "dup.toml";
  std::ofstream(duplicate) << model_section("a", "x", "2") + model_section("b", "y", "2");
  ASSERT_ERROR_AND_MOVE(refused, ScopeFile::load(duplicate));
  EXPECT_EQ(refused.kind(), ErrorKind::Scope);
  // The parser's message is kept whole behind the path; "parse" marks a file that was read but
  // refused, and "read" below one that gave no text.
  EXPECT_EQ(refused.message(), "scope: parse " + duplicate.string() + ": duplicate order=2 on model b/y");

  const auto missing = dir / "none.toml";
  ASSERT_ERROR_AND_MOVE(absent, ScopeFile::load(missing));
  EXPECT_EQ(absent.message(), "scope: read " + missing.string() + ": No such file or directory");

  const auto binary = dir / "bad.toml";
  // The byte 0xFF cannot occur in UTF-8, so the file is refused while being read, before its
  // otherwise well-formed TOML is parsed.
  std::ofstream(binary) << "title = \"\xff\"\n";
  ASSERT_ERROR_AND_MOVE(not_text, ScopeFile::load(binary));
  EXPECT_EQ(not_text.message(), "scope: read " + binary.string() + ": stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace tessel::metrics
