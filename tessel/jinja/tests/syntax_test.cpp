// The engine against outputs of Python's jinja2 for the same templates (tests/data/cases.json,
// made by make_cases.py), and failures where jinja2 fails: in jinja2's default environment, and
// in the sandbox with trim_blocks and lstrip_blocks that chat templates are written for.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tessel/jinja/environment.h"

namespace tessel::jinja {
namespace {

// Runs a JSON table of templates through the engine and checks each case for its exact text or for
// failure, then pins the kind and line of two errors. Each case's context is turned recursively
// into engine values, with object entries passed on in file order. Compile and render failures set
// one flag, so a case that expects an error passes whichever stage refuses it.
Value from_json(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::null: return Value::none();
    case nlohmann::ordered_json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer:
    // The parser types 5 as unsigned and -5 as integer; both must become the same engine integer.
    case nlohmann::ordered_json::value_t::number_unsigned: return Value(j.get<int64_t>());
    case nlohmann::ordered_json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::ordered_json::value_t::string: return Value(j.get<std::string>());
    case nlohmann::ordered_json::value_t::array: {
      ValueList out;
      for (const auto& x : j) out.push_back(from_json(x));
      return Value(std::move(out));
    }
    case nlohmann::ordered_json::value_t::object: {
      std::vector<std::pair<std::string, Value>> entries;
      for (const auto& [k, v] : j.items()) entries.emplace_back(k, from_json(v));
      return make_map(std::move(entries));
    }
    default: return Value();
  }
}

TEST(JinjaCompat, MatchesJinja2OnCaseTable) {
  std::ifstream in(std::string(JINJA_TEST_DATA) + "/cases.json");
  ASSERT_TRUE(in) << "cases.json missing";
  std::stringstream buf;
  buf << in.rdbuf();
  auto cases = nlohmann::ordered_json::parse(buf.str());
  // The loop below would pass on an empty table, so fewer than 81 cases fails here.
  ASSERT_GT(cases.size(), 80u);
  for (const auto& c : cases) {
    std::string name = c["name"];
    // A new environment per case keeps options and the template "t" from carrying over.
    Environment env({.trim_blocks = c.value("trim_blocks", false), .lstrip_blocks = c.value("lstrip_blocks", false)});
    auto compiled = env.add_template("t", c["template"].get<std::string>());
    std::string out;
    bool failed = !compiled.ok();
    std::string error_text = failed ? compiled.error().display() : "";
    if (!failed) {
      auto rendered = env.render("t", from_json(c["context"]));
      failed = !rendered.ok();
      if (failed) error_text = rendered.error().display();
      else out = *rendered;
    }
    // Only the key's presence counts; its text is not compared.
    if (c.contains("error")) {
      EXPECT_TRUE(failed) << name << " should fail but rendered: " << out;
    } else {
      // EXPECT rather than ASSERT, so one mismatch does not stop the remaining cases.
      EXPECT_FALSE(failed) << name << ": " << error_text;
      EXPECT_EQ(out, c["expected"].get<std::string>()) << name;
    }
  }
}

TEST(JinjaCompat, ErrorsNameTheLine) {
  Environment env;
  auto bad = env.add_template("chat", "line one\n{% if %}");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, "syntax error");
  EXPECT_NE(bad.error().display().find("chat:2"), std::string::npos) << bad.error().display();

  ASSERT_TRUE(env.add_template("chat", "a\nb\n{{ nope() }}").ok());
  auto failed = env.render("chat", make_map());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, "unknown function");
  EXPECT_EQ(failed.error().line, 3);
}

}  // namespace
}  // namespace tessel::jinja
