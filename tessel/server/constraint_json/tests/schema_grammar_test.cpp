/*
 * Tests the grammar that a compiled schema drives byte by byte, from three sides: tables of texts
 * with the outcome each must give, direct stepping that looks at live readings and allowed bytes,
 * and random walks whose output is parsed and judged by a separate validator. A schema text
 * becomes a graph through compile, and grammars then start at that graph's root, so the tests keep
 * the graph in a local while a grammar walks it. The validator reads the schema text and never the
 * graph, so a mistake in compiling can show up as a disagreement.
 */
#include <gtest/gtest.h>

#include <random>

#include "tessel/server/constraint_json/schema/compiler.h"
#include "tessel/server/constraint_json/schema/grammar.h"
#include "test_vocab.h"

namespace tessel::server::constraint_json::schema {
namespace {

using testing::Outcome;

using Graph = std::shared_ptr<const SchemaGraph>;

// A schema that fails to compile is reported here, and the caller still gets a graph, that of the
// empty schema, so a test can dereference the result without a check and go on to its other cases.
Graph compile(const Json& schema, bool strict) {
  auto graph = compile_schema(schema, strict);
  EXPECT_TRUE(graph.ok()) << schema.dump() << ": " << (graph.ok() ? "" : graph.error().display());
  return graph.ok() ? *graph : *compile_schema(Json::object(), strict);
}

// Starts a fresh grammar at the root for each text and sets no bounds on free strings. A refused
// byte gives Rejected at once; otherwise can_end after the last byte decides between Complete and
// Incomplete.
Outcome feed_schema(const SchemaNode& root, std::string_view text) {
  return testing::feed(SchemaGrammar(root), text, [](const SchemaGrammar& g) { return g.can_end(); });
}

struct GrammarCase {
  std::string text;
  Outcome want;
};

struct SchemaCases {
  const char* schema;
  bool strict;
  std::vector<GrammarCase> cases;
};

// In strict mode declared properties must be present even without a required list, and undeclared
// keys are refused unless additionalProperties allows them: {"a":1} fails in the first table for
// want of b. A byte can be fine in JSON yet too early for the schema: with minItems 1, "[]" is
// refused at the closing bracket. Incomplete is for texts that could still be finished, such as
// "1." for a number.
std::vector<SchemaCases> grammar_tables() {
  const Outcome C = Outcome::Complete, I = Outcome::Incomplete, R = Outcome::Rejected;
  return {
      {R"({"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"integer"}}})", true,
       {{R"({"b":1,"a":2})", C}, {R"({ "a" : 1 , "b" : 2 } )", C}, {R"({"a":1})", R}, {R"({"a":1,"a":2})", R},
        {R"({"c":1})", R}, {R"({"a":1,"b":2,})", R}, {R"( {"a":1,"b":2})", R}, {R"({"a":1,"b":2}x)", R},
        {R"({"a":1,"b":2)", I}}},
      // Undeclared keys, where allowed, may stand anywhere; a free key spelling a declared name is that property.
      {R"({"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"string"}},"required":["a"]})", false,
       {{R"({"x":1,"a":2})", C}, {R"({"a":1,"x":{"y":[1,null]},"b":"s","z":true})", C}, {R"({"b":"s"})", R},
        {R"({"a":1,"\u0061":2})", R}, {R"({"\u0062":true,"a":1})", R}, {R"({"\u0062":"t","a":1})", C},
        {R"({"a":1,"b":"x","b":"y"})", R}, {"{\"a\tb\":1,\"a\":2}", R}, {R"({"ab":1,"a":2})", C}}},
      {R"({"type":"object","additionalProperties":true})", true,
       {{R"({"k":[1,{"z":"q"}],"k2":-0.5e3})", C}, {R"({})", C}, {"{\"k\x01\":1}", R}}},
      // Integers stay within a signed 64-bit value.
      {R"({"type":"integer"})", true,
       {{"1", C}, {"-0", C}, {"1234567", C}, {"-", I}, {"1.5", R}, {"1e3", R}, {"+1", R}, {"1-", R}, {"01", R},
        {"1 ", C}, {"1 2", R}, {"9223372036854775807", C}, {"9223372036854775808", R},
        {"-9223372036854775808", C}, {"-9223372036854775809", R}, {"92233720368547758070", R}}},
      // Blanks between tokens: a line break and some indentation, not more.
      {R"({"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"integer"}}})", true,
       {{"{\n" + std::string(7, ' ') + R"("a":1,"b":2})", C}, {"{\n" + std::string(8, ' ') + R"("a":1,"b":2})", R},
        {R"({"a":1,"b":2})" + std::string(8, ' '), C}, {R"({"a":1,"b":2})" + std::string(9, ' '), R}}},
      {R"({"type":"number"})", true,
       {{"1.5e-3", C}, {"-0.0", C}, {"1.", I}, {"1e+", I}, {"1.e3", R}, {".5", R}, {"--1", R}, {"1..2", R},
        {"1-2", R}, {"1e5.5", R}}},
      {R"({"type":"array","items":{"type":"integer"},"minItems":1,"maxItems":2})", true,
       {{"[1]", C}, {"[1, 2]", C}, {"[]", R}, {"[1,2,3]", R}, {"[-,1]", R}, {"[1,]", R}, {"[ ]", R}}},
      // A literal that is a prefix of another can still be produced.
      {R"({"enum":[1,10,"a"]})", true, {{"1", C}, {"10", C}, {"100", R}, {"\"a\"", C}, {"2", R}}},
      {R"({"type":"array","items":{"enum":[1,10]}})", true, {{"[1,10,1]", C}, {"[10 , 1 ]", C}, {"[11]", R}}},
      {R"({"enum":["a","ab"]})", true, {{"\"a\"", C}, {"\"ab\"", C}, {"\"abc\"", R}}},
      {R"({"const":{"a":[1,"x"]}})", true, {{R"({"a":[1,"x"]})", C}, {R"({"a": [1,"x"]})", R}}},
      // Union members that share a first byte stay reachable.
      {R"({"anyOf":[{"type":"object","properties":{"x":{"type":"integer"}}},
                    {"type":"object","properties":{"y":{"type":"string"}}}]})", true,
       {{R"({"x":1})", C}, {R"({"y":"s"})", C}, {R"({"x":"s"})", R}, {R"({"x":1,"y":"s"})", R}}},
      {R"({"anyOf":[{"type":"integer"},{"type":"number"}]})", true, {{"2", C}, {"1.5", C}, {"1.", I}}},
      {R"({"anyOf":[{"type":"string","enum":["a"]},{"type":"string"}]})", true, {{"\"a\"", C}, {"\"abc\"", C}}},
      {R"({"type":"array","items":{"anyOf":[{"type":"array","items":{"type":"integer"}},
                                             {"type":"array","items":{"type":"string"}}]}})", true,
       {{R"([[1,2],["a"],[]])", C}, {R"([[1,"a"]])", R}}},
      {R"({"oneOf":[{"type":"number"},{"type":"array","items":{"type":"number"}}]})", true,
       {{"12.5", C}, {"[1]", C}, {"[1] ", C}}},
      {R"({"type":["string","null"]})", true, {{"null", C}, {"\"x\"", C}, {"nul", I}, {"\"x", I}}},
      {R"({"type":"string"})", true,
       {{R"("a\"\\\/\b\f\n\r\t\u00e9")", C}, {"\"\\ud83d\\ude00\"", C}, {"\"\\ud83d\"", R}, {"\"a\tb\"", R},
        {"\"\\q\"", R}, {"\"x\" ", C}, {"\"x\"\"", R}}},
      {R"({"type":"boolean"})", true, {{"true", C}, {"false", C}, {"t rue", R}, {"truee", R}}},
      {R"({"type":"object","properties":{"say \"hi\"":{"type":"string"}}})", true, {{R"({"say \"hi\"":"x"})", C}}},
      {R"({"type":"null"})", true, {{"null", C}, {" null", R}}},
      // Length bounds count characters: an escape is one, a surrogate pair one, a UTF-8 sequence one.
      {R"({"type":"string","minLength":2,"maxLength":3})", false,
       {{"\"ab\"", C}, {"\"abc\"", C}, {"\"a\"", R}, {"\"abcd", R}, {"\"\\n\\u00e9\\t\"", C},
        {"\"\\ud83d\\ude00a\"", C}, {"\"caf\xC3\xA9\"", R}, {"\"\xC3\xA9\xC3\xA9\"", C}, {"\"abc", I}}},
      {R"({"type":"object","properties":{"k":{"type":"string","maxLength":1}},"required":["k"]})", false,
       {{R"({"k":"x"})", C}, {R"({"k":"xy"})", R}, {R"({"k":"x","free":"a long free value"})", C}}},
  };
}

TEST(SchemaGrammarTest, AcceptsWhatTheSchemaAllowsAndNothingElse) {
  for (const auto& table : grammar_tables()) {
    const Graph graph = compile(Json::parse(table.schema), table.strict);
    for (const auto& c : table.cases)
      EXPECT_EQ(testing::outcome_name(feed_schema(graph->root(), c.text)), testing::outcome_name(c.want))
          << table.schema << " on " << c.text;
  }
}

// What a schema leaves free (an undeclared key's name, a value it does not describe) is bounded
// by what the caller asks; declared keys and described strings are not.
TEST(SchemaGrammarTest, FreeStringsEndWithinTheirBounds) {
  const Outcome C = Outcome::Complete, R = Outcome::Rejected;
  // Free keys may have three characters and free values four, so "abc" and "four" pass while
  // "abcd" and "fives" are refused.
  const FreeStrings free{.key = {.max = 3}, .value = {.max = 4}};
  // The declared key long_name has nine characters and still passes, as the key bound of three is
  // for undeclared names.
  const Graph open = compile(Json::parse(R"({"type":"object","properties":{"long_name":{"type":"string"}}})"), false);
  // An array without items says nothing about its elements, so strings in it, and the keys and
  // strings of objects in it, count as free.
  const Graph any = compile(Json::parse(R"({"type":"array"})"), false);
  struct Case {
    const SchemaNode* root;
    std::string text;
    Outcome want;
  } cases[] = {
      {&open->root(), R"({"abc":1})", C},
      {&open->root(), R"({"abcd":1})", R},
      {&open->root(), R"({"long_name":"a string as long as it likes"})", C},
      {&open->root(), R"({"a":"four"})", C},
      {&open->root(), R"({"a":"fives"})", R},
      {&open->root(), R"({"a":{"b":["1234","12345"]}})", R},
      {&any->root(), R"(["1234",{"key":"1234"}])", C},
      {&any->root(), R"(["12345"])", R},
      {&any->root(), R"([{"keys":1}])", R},
  };
  for (const auto& c : cases)
    EXPECT_EQ(testing::outcome_name(testing::feed(SchemaGrammar(*c.root, free), c.text,
                                                  [](const SchemaGrammar& g) { return g.can_end(); })),
              testing::outcome_name(c.want))
        << c.text;
  // Without bounds the same texts are whole.
  EXPECT_EQ(feed_schema(open->root(), R"({"abcd":"fives"})"), C);
}

// Two alike objects at each of ten levels, each holding the next level: read in full, the
// grammar would hold 2 + 4 + ... + 2^10 grammars at the deepest level of the text.
TEST(SchemaGrammarTest, UnionsInsideUnionsKeepABoundedNumberOfReadings) {
  Json defs = Json::object();
  const int levels = 10;
  // Both members accept {"a":...} and differ only in z, which may be left out when not strict. No
  // byte of the text can rule either one out, so the readings double at each level.
  for (int i = 0; i < levels; ++i) {
    const Json next = {{"$ref", "#/$defs/d" + std::to_string(i + 1)}};
    defs["d" + std::to_string(i)] = {
        {"anyOf",
         {{{"type", "object"}, {"properties", {{"a", next}}}},
          {{"type", "object"}, {"properties", {{"a", next}, {"z", {{"type", "null"}}}}}}}}};
  }
  defs["d" + std::to_string(levels)] = {{"type", "integer"}};
  const Graph graph = compile(Json{{"$defs", defs}, {"$ref", "#/$defs/d0"}}, false);
  // Wraps from the inside out: 7 becomes {"a":7}, then {"a":{"a":7}}, until ten objects enclose
  // it.
  std::string text = "7";
  for (int i = 0; i < levels; ++i) text = R"({"a":)" + text + "}";
  SchemaGrammar g(graph->root());
  uint32_t most = 0;
  for (char c : text) {
    ASSERT_TRUE(g.step(static_cast<uint8_t>(c))) << text;
    most = std::max(most, g.live());
  }
  // Seven levels fill 254 of the room in full; the eighth takes what is left.
  EXPECT_GE(most, kMaxLiveAlternatives - 2);
  // In full the ten levels would need 2046 grammars, so staying within the limit means that
  // readings were given up.
  EXPECT_LE(most, kMaxLiveAlternatives);
  // Giving up readings must not lose the text: one that accepts it is still alive at the end.
  EXPECT_TRUE(g.can_end());

  // Recursive, the same union nests past the room: the first reading goes on in place.
  const Graph recursive = compile(Json::parse(R"({"$defs":{"x":{"anyOf":[{"type":"integer"},
      {"type":"object","properties":{"a":{"$ref":"#/$defs/x"}}},
      {"type":"object","properties":{"a":{"$ref":"#/$defs/x"},"z":{"type":"null"}}}]}},"$ref":"#/$defs/x"})"),
                                  false);
  // Nests twice as many levels as there is room for, so the union has to be entered even when no
  // further reading can be added.
  std::string deep = "7";
  for (int i = 0; i < 2 * static_cast<int>(kMaxLiveAlternatives); ++i) deep = R"({"a":)" + deep + "}";
  EXPECT_EQ(feed_schema(recursive->root(), deep), Outcome::Complete);
}

TEST(SchemaGrammarTest, ARootNumberCanGoOnButCanAlsoEnd) {
  const Graph graph = compile(Json::parse(R"({"type":"number"})"), true);
  SchemaGrammar g(graph->root());
  for (char c : std::string("12")) ASSERT_TRUE(g.step(static_cast<uint8_t>(c)));
  // 12 is a whole number, but 123 or 12.5 could follow, so the text may end here although the
  // grammar is not finished.
  EXPECT_TRUE(g.can_end());
  EXPECT_FALSE(g.is_done());
  auto allowed = g.allowed_bytes();
  EXPECT_TRUE(allowed['3'] && allowed['.'] && allowed['e'] && allowed[' ']);
  // At the root there is no container for a comma to continue, and a minus may stand only at the
  // start or right after the exponent's e.
  EXPECT_FALSE(allowed[','] || allowed['-']);
  // A blank closes the number: no digit may follow it, and nothing is left open.
  ASSERT_TRUE(g.step(' '));
  EXPECT_TRUE(g.is_done());
}

// ---- Every string the grammar produces is JSON valid against the schema ----

// A validator for the schema subset, written against the schema text rather than the tree.
bool validate(const nlohmann::json& v, const Json& s, const Json& root) {
  // The last part of the reference is the name, so "#/$defs/leaf" looks up leaf, which has to
  // exist. Root is handed down unchanged because definitions are looked up only there, and
  // keywords beside a $ref are not examined.
  if (s.contains("$ref")) {
    const std::string ref = s["$ref"];
    const std::string name = ref.substr(ref.rfind('/') + 1);
    return validate(v, root.contains("$defs") ? root["$defs"][name] : root["definitions"][name], root);
  }
  // oneOf is judged like anyOf: one matching member is enough, and further matches do not count
  // against the value.
  for (const char* key : {"anyOf", "oneOf"}) {
    if (!s.contains(key)) continue;
    bool any = false;
    for (const auto& m : s[key]) any = any || validate(v, m, root);
    return any;
  }
  if (s.contains("const")) return v == nlohmann::json(s["const"]);
  if (s.contains("enum")) {
    for (const auto& e : s["enum"])
      if (v == nlohmann::json(e)) return true;
    return false;
  }
  // A single type name is wrapped in an array, so "string" and ["string","null"] take the same
  // path.
  if (s.contains("type")) {
    const auto types = s["type"].is_array() ? s["type"] : Json::array({s["type"]});
    bool ok = false;
    for (const auto& t : types) {
      const std::string name = t;
      // The number type takes integers too, while integer needs a value parsed without fraction or
      // exponent, so 1e3 does not pass as one.
      ok = ok || (name == "object" && v.is_object()) || (name == "array" && v.is_array()) ||
           (name == "string" && v.is_string()) || (name == "number" && v.is_number()) ||
           (name == "integer" && v.is_number_integer()) || (name == "boolean" && v.is_boolean()) ||
           (name == "null" && v.is_null());
    }
    if (!ok) return false;
  }
  // Goes by the value's kind rather than the schema's type keyword, so these checks also apply to
  // schemas that name no type.
  if (v.is_object()) {
    const Json props = s.value("properties", Json::object());
    // Looks only at the listed names. A strict graph also demands declared names that are not
    // listed, so this check is the looser of the two.
    for (const auto& r : s.value("required", Json::array()))
      if (!v.contains(r.get<std::string>())) return false;
    for (const auto& [k, value] : v.items()) {
      // Undeclared keys pass unless additionalProperties is exactly false, and their values are
      // then not examined.
      if (props.contains(k)) {
        if (!validate(value, props[k], root)) return false;
      } else if (s.value("additionalProperties", true) == false) {
        return false;
      }
    }
  }
  if (v.is_array()) {
    if (s.contains("minItems") && v.size() < s["minItems"].get<size_t>()) return false;
    if (s.contains("maxItems") && v.size() > s["maxItems"].get<size_t>()) return false;
    if (s.contains("items"))
      for (const auto& item : v)
        if (!validate(item, s["items"], root)) return false;
  }
  return true;
}

// Every property name in the schema, as the quoted text a key is written in.
void collect_keys(const Json& s, std::vector<std::string>& out) {
  // Goes through all nested values rather than known keywords, which reaches properties under
  // $defs, anyOf and items alike. A name found twice stands twice in the list and is merely drawn
  // more often.
  if (s.is_object()) {
    if (s.contains("properties") && s["properties"].is_object())
      for (const auto& [name, _] : s["properties"].items()) out.push_back(literal_bytes(name));
    for (const auto& [_, v] : s.items()) collect_keys(v, out);
  } else if (s.is_array()) {
    for (const auto& v : s) collect_keys(v, out);
  }
}

// A random walk over "tokens": every printable ASCII byte, white space, and the schema's
// quoted property names. Each step draws one of the tokens the grammar accepts whole; after a
// while tokens that close values are preferred, so that walks end.
std::optional<std::string> random_walk(const SchemaNode& root, const std::vector<std::string>& keys, std::mt19937& rng) {
  // With whole property names as tokens a walk can hit a declared key in one draw; letter by
  // letter it would seldom spell one.
  std::vector<std::string> tokens = keys;
  for (int b = 0x20; b < 0x7F; ++b) tokens.emplace_back(1, static_cast<char>(b));
  for (const char* ws : {"\t", "\n", "\r"}) tokens.emplace_back(ws);
  std::vector<std::string> closing = keys;
  // The quote ends a string, the digits complete a number left open after a minus, point or
  // exponent, and the keys are included because a comma in an object needs one next.
  for (const char* t : {"}", "]", "\"", ",", "0", "1"}) closing.emplace_back(t);
  SchemaGrammar g(root);
  std::string out;
  for (int steps = 0; steps < 3000; ++steps) {
    // Stops when the value is finished, or one time in three where the text may end but could go
    // on, so that 1 can also grow to 12.
    if (g.can_end() && (g.is_done() || rng() % 3 == 0)) return out;
    // Tries the token on a copy, as a token refused halfway would leave the walk's own grammar
    // moved.
    const auto accepts = [&](const std::string& t) {
      SchemaGrammar copy = g;
      for (char c : t)
        if (!copy.step(static_cast<uint8_t>(c))) return false;
      return true;
    };
    std::vector<const std::string*> choices;
    // Steps 0 to 100 draw from all tokens; later ones try the closing list about half the time.
    if (steps > 100 && rng() % 2 == 0)
      for (const auto& t : closing)
        if (accepts(t)) choices.push_back(&t);
    if (choices.empty())
      for (const auto& t : tokens)
        if (accepts(t)) choices.push_back(&t);
    // Neither list offers a token, so the walk is given up and counts as unfinished.
    if (choices.empty()) return std::nullopt;
    const std::string& pick = *choices[rng() % choices.size()];
    for (char c : pick) EXPECT_TRUE(g.step(static_cast<uint8_t>(c)));
    out += pick;
  }
  return std::nullopt;
}

TEST(SchemaGrammarTest, RandomWalksProduceValidJson) {
  const char* schemas[] = {
      R"({"type":"object","properties":{"name":{"type":"string"},"age":{"type":"integer"},
          "tags":{"type":"array","items":{"type":"string"},"maxItems":3},
          "kind":{"enum":["a","ab",1,10,null,true]},"score":{"type":["number","null"]}},
          "required":["name"],"additionalProperties":true})",
      R"({"anyOf":[{"type":"object","properties":{"x":{"type":"integer"}},"required":["x"],"additionalProperties":false},
                   {"type":"object","properties":{"y":{"type":"boolean"}},"required":["y"],"additionalProperties":false},
                   {"type":"array","items":{"type":"number"},"minItems":1,"maxItems":4},
                   {"type":"integer"},{"type":"number"},{"const":{"c":[1,2]}}]})",
      R"({"$defs":{"node":{"type":"object","properties":{"v":{"type":"integer"},
          "kids":{"type":"array","items":{"$ref":"#/$defs/leaf"},"maxItems":2}},"required":["v"],"additionalProperties":false},
          "leaf":{"anyOf":[{"type":"string"},{"type":"array","items":{"type":"string"}}]}},
          "$ref":"#/$defs/node"})",
      R"({"type":"object","additionalProperties":true})",
      R"({"type":"array","items":{"type":"string"}})",
  };
  // A fixed seed, used without a library distribution, gives the same walks on each run, so a
  // failing text can be reproduced.
  std::mt19937 rng(7);
  for (const char* text : schemas) {
    const Json schema = Json::parse(text);
    std::vector<std::string> keys;
    collect_keys(schema, keys);
    for (bool strict : {true, false}) {
      const Graph graph = compile(schema, strict);
      int finished = 0;
      for (int walk = 0; walk < 150; ++walk) {
        auto doc = random_walk(graph->root(), keys, rng);
        if (!doc) continue;
        // Counted before parsing, so a walk whose number is out of double's range still counts as
        // finished.
        ++finished;
        nlohmann::json value;
        try {
          value = nlohmann::json::parse(*doc);
        } catch (const nlohmann::json::out_of_range&) {
          continue;  // an exponent beyond double's range: valid JSON this reader will not hold
        } catch (const std::exception& e) {
          ADD_FAILURE() << "not JSON: " << *doc << " (" << e.what() << ")";
          continue;
        }
        EXPECT_TRUE(validate(value, schema, schema)) << text << (strict ? " strict" : "") << "\n" << *doc;
      }
      // Walks without a result are skipped above, so more than 100 of the 150 have to finish;
      // without this the loop could pass with nothing checked.
      EXPECT_GT(finished, 100) << text;
    }
  }
}

}  // namespace
}  // namespace tessel::server::constraint_json::schema
