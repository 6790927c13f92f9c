/*
 * Feeds JSON Schema text through `compile` in strict or non-strict mode and checks either the
 * shape of the resulting graph or the error that refuses it. Plain shapes are rendered from the
 * root by `describe` and compared as text, while recursive schemas are checked by node address and
 * node count, because a walk round a cycle would not end. Errors are matched on their kind and the
 * opening words of their message. The warning test depends on state shared by the whole process,
 * so what it can count exactly is affected by tests that ran earlier.
 */
#include <gtest/gtest.h>

#include "common/log.h"
#include "tessel/server/constraint_json/schema/compiler.h"
#include "tessel/server/constraint_json/schema/grammar.h"

namespace tessel::server::constraint_json::schema {
namespace {

using Graph = std::shared_ptr<const SchemaGraph>;

// Nodes belong to the returned graph, so a caller that keeps a reference from `root()` must keep
// the result alive as long. Leaving out `limits` gives the default-constructed ones.
SchemaResult<Graph> compile(std::string_view text, bool strict, const SchemaLimits& limits = {}) {
  return compile_schema(Json::parse(text), strict, limits);
}

// A short structural description of a node, for comparing trees.
std::string describe(const SchemaNode& n) {
  // Recurses into properties, items and union members with no record of visited nodes, so it must
  // be given an acyclic graph. A definition used twice is printed twice, so sharing doesn't show
  // in the text.
  if (auto* o = n.as<SchemaNode::Object>()) {
    std::string s = "object(";
    // Properties print in stored order, which the table below relies on: a schema that lists `b`
    // before `a` is expected to give `b:integer a:any`.
    for (const auto& [name, node] : o->properties) s += name + ":" + describe(*node) + " ";
    s += "req=";
    // Every name is followed by a comma, the last one too, so one required `a` prints as `req=a,`
    // and none prints as `req=`.
    for (const auto& r : o->required) s += r + ",";
    return s + (o->additional ? " add)" : " noadd)");
  }
  if (auto* a = n.as<SchemaNode::Array>()) {
    return "array(" + describe(*a->items) + (a->min_items ? " min=" + std::to_string(*a->min_items) : "") +
           (a->max_items ? " max=" + std::to_string(*a->max_items) : "") + ")";
  }
  if (auto* s = n.as<SchemaNode::String>()) {
    // Enum and length share the String node, so plain `string` needs both to be absent. When an
    // enum is present, its values are printed and the length is not.
    if (!s->enum_values && !s->length.bounded()) return "string";
    if (!s->enum_values) {
      // UINT32_MAX stands for no upper bound, and the side after the dots is then left empty: a
      // minimum of 1 alone prints `string(1..)`, while 2 and 5 print `string(2..5)`.
      const bool capped = s->length.max != UINT32_MAX;
      return "string(" + std::to_string(s->length.min) + ".." + (capped ? std::to_string(s->length.max) : "") + ")";
    }
    std::string out = "enum(";
    for (const auto& v : *s->enum_values) out += v + ",";
    return out + ")";
  }
  if (auto* num = n.as<SchemaNode::Number>()) return num->integer ? "integer" : "number";
  if (n.as<SchemaNode::Boolean>()) return "boolean";
  if (n.as<SchemaNode::Null>()) return "null";
  if (auto* c = n.as<SchemaNode::Const>()) return "const(" + c->value.dump() + ")";
  if (auto* u = n.as<SchemaNode::AnyOf>()) {
    std::string out = "anyOf(";
    for (const auto& m : u->members) out += describe(*m) + "|";
    return out + ")";
  }
  // Reached by a node that matched none of the kinds above. A new node kind without its own branch
  // would also print as `any`, and could pass unnoticed in a row that expects it.
  return "any";
}

// The first two rows show what the mode changes: one property `a` gives `req=a, noadd` in strict
// mode and `req= add` otherwise. Other rows fix precedence: `oneOf` wins over `anyOf`, and a
// `$ref` or a single `allOf` member wins over a sibling `type`. Entries of `required` that are not
// strings or not declared properties are dropped, as `zz` and 3 are. In non-strict mode
// unsupported keywords loosen the result instead of failing it.
TEST(SchemaCompilerTest, CompilesTheSupportedSubset) {
  struct Case {
    const char* schema;
    bool strict;
    // Compared with the output of `describe` character for character, including its trailing
    // separators, as in `enum(a,b,)`. A change to that format means changing these strings too.
    const char* want;
  } cases[] = {
      {R"({"type":"object","properties":{"a":{"type":"string"}}})", true, "object(a:string req=a, noadd)"},
      {R"({"type":"object","properties":{"a":{"type":"string"}}})", false, "object(a:string req= add)"},
      {R"({"type":"object","properties":{"b":{"type":"integer"},"a":{}},"required":["a","zz",3]})", false,
       "object(b:integer a:any req=a, add)"},
      {R"({"properties":{"a":{"type":"boolean"}},"additionalProperties":{"type":"string"}})", true,
       "object(a:boolean req=a, add)"},
      {R"({"type":"object","additionalProperties":false})", false, "object(req= noadd)"},
      {R"({"type":"array","items":{"type":"number"},"minItems":1,"maxItems":3})", true, "array(number min=1 max=3)"},
      {R"({"items":{"type":"null"},"minItems":2.5,"maxItems":-1})", true, "array(null)"},
      {R"({"type":"array"})", true, "array(any)"},
      {R"({"enum":["a","b"]})", true, "enum(a,b,)"},
      {R"({"enum":[1,"a"]})", true, "anyOf(const(1)|const(\"a\")|)"},
      {R"({"const":{"k":[1]}})", true, "const({\"k\":[1]})"},
      {R"({"type":["string","null"]})", true, "anyOf(string|null|)"},
      {R"({"type":["integer"]})", true, "integer"},
      {R"({"oneOf":[{"type":"boolean"},{"type":"integer"}],"anyOf":[{"type":"null"}]})", true, "anyOf(boolean|integer|)"},
      {R"({"anyOf":[{"type":"boolean"}]})", true, "anyOf(boolean|)"},
      {R"({"allOf":[{"type":"integer"}],"type":"string"})", true, "integer"},
      {R"({"$defs":{"P":{"type":"integer"}},"type":"object","properties":{"p":{"$ref":"#/definitions/P"}}})", true,
       "object(p:integer req=p, noadd)"},
      {R"({"definitions":{"P":{"type":"string"}},"$ref":"#/definitions/P","type":"integer"})", true, "string"},
      {R"({"type":"Integer"})", false, "any"},
      {R"({"allOf":[{"type":"string"},{"type":"null"}]})", false, "any"},
      {R"({"not":{"type":"string"}})", false, "any"},
      {R"({"if":{},"then":{}})", false, "any"},
      {R"({"type":"string","format":"email","pattern":"x","maxLength":3})", false, "string(0..3)"},
      // Non-strict, a string's length bounds hold; a minimum above the maximum gives way to it.
      {R"({"type":"string","minLength":2,"maxLength":5})", false, "string(2..5)"},
      {R"({"type":"string","minLength":1})", false, "string(1..)"},
      {R"({"type":"string","minLength":9,"maxLength":3})", false, "string(3..3)"},
      {R"({"type":"string","minLength":-1,"maxLength":2.5})", false, "string"},
      {R"({"type":["string","null"],"maxLength":4})", false, "anyOf(string(0..4)|null|)"},
      {R"({"type":"array","prefixItems":[{"type":"string"}]})", false, "array(any)"},
      {R"({"type":"array","items":[{"type":"string"}]})", false, "array(any)"},
      {R"({"title":"t","description":"d","default":1})", true, "any"},
      {R"({"type":5,"properties":{}})", true, "object(req= noadd)"},
  };
  for (const auto& c : cases) {
    auto graph = compile(c.schema, c.strict);
    // Has to stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(graph.ok()) << c.schema << ": " << graph.error().display();
    EXPECT_EQ(describe((*graph)->root()), c.want) << c.schema << (c.strict ? " strict" : " non-strict");
  }
}

// Malformed schemas are listed as non-strict to show that leniency doesn't cover them; the
// Unsupported rows are all strict. Where a schema holds two unsupported keywords, the row also
// fixes which one is named: `maximum` is written before `minimum`, yet `minimum` is reported, so
// the choice doesn't follow the order of the text.
TEST(SchemaCompilerTest, RefusesWithFixedMessages) {
  struct Case {
    const char* schema;
    bool strict;
    SchemaError::Kind kind;
    // Only the start of the displayed message is compared, so most Unsupported rows stop after the
    // keyword, and one row spells out the advice that follows it.
    const char* message;
  } cases[] = {
      {"true", false, SchemaError::Kind::NotAnObject, "schema must be a JSON object"},
      {R"({"properties":{"a":true}})", false, SchemaError::Kind::NotAnObject, "schema must be a JSON object"},
      {R"({"$ref":3})", false, SchemaError::Kind::WrongType, "`$ref` must be a string"},
      {R"({"allOf":{}})", false, SchemaError::Kind::WrongType, "`allOf` must be an array"},
      {R"({"type":"object","properties":[]})", false, SchemaError::Kind::WrongType, "`properties` must be an object"},
      {R"({"type":"object","required":"a"})", false, SchemaError::Kind::WrongType, "`required` must be an array"},
      {R"({"type":[]})", false, SchemaError::Kind::WrongType, "`type` must be a string or non-empty array of strings"},
      {R"({"type":["string",1]})", false, SchemaError::Kind::WrongType,
       "`type` must be a string or non-empty array of strings"},
      {R"({"enum":[]})", false, SchemaError::Kind::EmptyEnum, "`enum` must be a non-empty array"},
      {R"({"anyOf":[]})", false, SchemaError::Kind::EmptyUnion, "`oneOf`/`anyOf` must be a non-empty array"},
      {R"({"$ref":"#"})", false, SchemaError::Kind::UnresolvedRef,
       "unresolvable `$ref`: `#` (only local `#/$defs/...` and `#/definitions/...` are supported)"},
      {R"({"$defs":{"a":{}},"$ref":"#/properties/a"})", false, SchemaError::Kind::UnresolvedRef,
       "unresolvable `$ref`: `#/properties/a` (only local `#/$defs/...` and `#/definitions/...` are supported)"},
      {R"({"$ref":"#/$defs/missing"})", false, SchemaError::Kind::UnresolvedRef,
       "unresolvable `$ref`: `#/$defs/missing` (only local `#/$defs/...` and `#/definitions/...` are supported)"},
      {R"({"type":"string","pattern":"^a","format":"date"})", true, SchemaError::Kind::Unsupported,
       "schema keyword `pattern` is not supported in strict mode (tessel cannot enforce it; resubmit with "
       "strict=false to accept a degraded constraint)"},
      {R"({"type":"integer","maximum":3,"minimum":1})", true, SchemaError::Kind::Unsupported, "schema keyword `minimum`"},
      {R"({"type":"string","maxLength":3})", true, SchemaError::Kind::Unsupported, "schema keyword `maxLength`"},
      {R"({"allOf":[{},{}]})", true, SchemaError::Kind::Unsupported, "schema keyword `allOf`"},
      {R"({"not":{},"if":{}})", true, SchemaError::Kind::Unsupported, "schema keyword `not`"},
      {R"({"if":{},"unevaluatedProperties":false})", true, SchemaError::Kind::Unsupported, "schema keyword `if/then/else`"},
      {R"({"unevaluatedProperties":false})", true, SchemaError::Kind::Unsupported, "schema keyword `unevaluatedProperties`"},
      {R"({"type":"Integer"})", true, SchemaError::Kind::Unsupported, "schema keyword `type:<unknown>`"},
      {R"({"type":"array","prefixItems":[]})", true, SchemaError::Kind::Unsupported,
       "schema keyword `prefixItems/tuple-items`"},
  };
  for (const auto& c : cases) {
    auto node = compile(c.schema, c.strict);
    ASSERT_FALSE(node.ok()) << c.schema;
    EXPECT_EQ(node.error().kind, c.kind) << c.schema;
    EXPECT_TRUE(node.error().display().starts_with(c.message)) << c.schema << ": " << node.error().display();
  }
}

// A definition is one node however often it is referred to, and one that holds itself inside
// an object or array is a cycle: the graph stays the size of the schema's text.
TEST(SchemaCompilerTest, SharedDefinitionsCompileOnceAndRecursionIsACycle) {
  // Each level an object whose two properties refer to the next: a tree of 2^levels nodes when
  // every reference is expanded again.
  const auto chained = [](int levels) {
    // With 2 levels, both properties of `d0` refer to `d1`, both of `d1` refer to `d2`, and `d2`
    // is a string. That is 3 distinct nodes, or levels + 1, which is where the bounds of 21 and 23
    // come from. The root is only a reference to `d0` and adds no node.
    Json defs = Json::object();
    for (int i = 0; i < levels; ++i) {
      const std::string next = "#/$defs/d" + std::to_string(i + 1);
      defs["d" + std::to_string(i)] = {{"type", "object"},
                                       {"properties", {{"a", {{"$ref", next}}}, {"b", {{"$ref", next}}}}}};
    }
    // Ends the chain. The last object made in the loop refers to this name, and without it that
    // reference would be unresolved.
    defs["d" + std::to_string(levels)] = {{"type", "string"}};
    return Json{{"$defs", defs}, {"$ref", "#/$defs/d0"}}.dump();
  };
  // Every level listing its type twice: read twice over, that doubles at each level too.
  std::string doubled = R"({"type":"null"})";
  // Each round adds one object around the previous text, so 30 rounds and the innermost null make
  // 31 nodes. The bound leaves no room for a second object, or a union node, per level.
  for (int i = 0; i < 30; ++i) doubled = R"({"type":["object","object"],"properties":{"a":)" + doubled + "}}";
  struct Case {
    std::string schema;
    // An upper bound, not an exact count, so a compiler that shares more nodes still passes.
    size_t max_nodes;
  } cases[] = {
      {chained(20), 21},
      {chained(22), 23},
      {doubled, 31},
      {R"({"$defs":{"n":{"type":"object","properties":{"a":{"$ref":"#/$defs/n"},"b":{"$ref":"#/$defs/n"}}}},
           "$ref":"#/$defs/n"})", 2},
  };
  for (const auto& c : cases) {
    // The mode changes how objects and unsupported keywords compile, so sharing is checked under
    // both.
    for (bool strict : {true, false}) {
      auto graph = compile(c.schema, strict);
      ASSERT_TRUE(graph.ok()) << c.schema << ": " << graph.error().display();
      EXPECT_LE((*graph)->node_count(), c.max_nodes) << c.schema;
    }
  }

  // The self-referencing object points at itself, and its values nest as deep as the text goes.
  auto graph = compile(cases[3].schema, false);
  ASSERT_TRUE(graph.ok());
  const SchemaNode& root = (*graph)->root();
  const auto* object = root.as<SchemaNode::Object>();
  ASSERT_NE(object, nullptr);
  // Compares addresses, since an equal copy of the root would mean that the reference had been
  // expanded and not tied back.
  EXPECT_EQ(object->properties[0].second, &root);
  EXPECT_EQ(object->properties[1].second, &root);
  std::string deep = "{}";
  // After 200 rounds the objects nest 201 deep, well past the nesting at which a schema itself is
  // refused. This shows that the depth of a value isn't tied to the depth of the schema when the
  // graph has a cycle.
  for (int i = 0; i < 200; ++i) deep = R"({"a":)" + deep + R"(,"b":{}})";
  SchemaGrammar g(root);
  // The grammar takes one byte at a time and reports whether it fits. The assertion stops at the
  // first refused byte, so later steps don't run on a failed grammar.
  for (char ch : deep) ASSERT_TRUE(g.step(static_cast<uint8_t>(ch)));
  EXPECT_TRUE(g.is_done());

  // A recursive tree through an array, and a union that recurses through an object member.
  for (const char* recursive : {
           R"({"$defs":{"T":{"type":"object","properties":{"kids":{"type":"array","items":{"$ref":"#/$defs/T"}}}}},
               "$ref":"#/$defs/T"})",
           R"({"$defs":{"E":{"anyOf":[{"type":"integer"},{"type":"object","properties":{"neg":{"$ref":"#/$defs/E"}}}]}},
               "$ref":"#/$defs/E"})"}) {
    auto tree = compile(recursive, true);
    ASSERT_TRUE(tree.ok()) << recursive << ": " << tree.error().display();
    // The bound is loose: the first schema needs an object and an array, the second a union, an
    // integer and an object. Expanding the recursion even a few times would exceed it.
    EXPECT_LE((*tree)->node_count(), 5u) << recursive;
  }
}

// These definitions lead back to themselves with no object or array in between, so there is no
// node for the cycle to close on. The second schema takes the long way round: `L` is a union
// holding `M`, and the single `allOf` member of `M` is `L` again.
TEST(SchemaCompilerTest, ADefinitionThatIsOnlyItselfStopsAtTheRecursionLimit) {
  for (const char* schema : {R"({"$defs":{"L":{"$ref":"#/$defs/L"}},"$ref":"#/$defs/L"})",
                             R"({"$defs":{"L":{"anyOf":[{"$ref":"#/$defs/M"},{"type":"null"}]},"M":{"allOf":[{"$ref":"#/$defs/L"}]}},
                                 "$ref":"#/$defs/L"})"}) {
    auto strict = compile(schema, true);
    ASSERT_FALSE(strict.ok()) << schema;
    EXPECT_EQ(strict.error().kind, SchemaError::Kind::Unsupported);
    // The error carries this marker in place of a real schema keyword, which tells running into
    // the recursion limit apart from an unsupported keyword in the text.
    EXPECT_EQ(strict.error().keyword, "$ref:recursion-depth");
    EXPECT_TRUE(compile(schema, false).ok()) << schema;
  }
  // Non-strict mode turns the endless reference into an unconstrained node, where strict mode
  // refuses it.
  auto loose = compile(R"({"$defs":{"L":{"$ref":"#/$defs/L"}},"$ref":"#/$defs/L"})", false);
  EXPECT_EQ(describe((*loose)->root()), "any");

  // Nesting: 63 levels below the root still compile, 64 do not.
  const auto nested = [](int levels) {
    // With 2 levels this yields an array of arrays of null, the null lying 2 below the root. The
    // pair 63 and 64 therefore brackets the depth limit exactly.
    std::string s;
    for (int i = 0; i < levels; ++i) s += R"({"type":"array","items":)";
    s += R"({"type":"null"})";
    for (int i = 0; i < levels; ++i) s += "}";
    return s;
  };
  EXPECT_TRUE(compile(nested(63), true).ok());
  EXPECT_FALSE(compile(nested(64), true).ok());
}

// Each limit refuses the schema that passes it, by name, whatever the mode.
TEST(SchemaCompilerTest, RefusesASchemaOverItsLimits) {
  // Each row sets one limit and leaves the others at their defaults, so a refusal can be put down
  // to the limit under test. Most accepted rows sit at or near their limit: an object with three
  // null properties is 4 subschemas and passes, and wrapping it in an array makes 5.
  struct Case {
    const char* schema;
    // Literals add up across a nested choice: two enums of 2 under one `anyOf` count as 4 against
    // 3. Property names count as well. Literal bytes cover more than the bare characters, since
    // texts of 10 and 13 characters, 23 together, are refused at 24. Alternatives count per first
    // byte, so two objects, an array and a string pass at 2, while a third object is refused even
    // inside an inner union.
    SchemaLimits limits;
    const char* refused;  // how the message goes on after "schema is too large to enforce: ", or null
  } cases[] = {
      {R"({"type":"object","properties":{"a":{"type":"null"},"b":{"type":"null"},"c":{"type":"null"}}})",
       {.subschemas = 4}, nullptr},
      {R"({"type":"array","items":{"type":"object","properties":{"a":{"type":"null"},"b":{"type":"null"},"c":{"type":"null"}}}})",
       {.subschemas = 4}, "more than 4 subschemas"},
      {R"({"enum":["a","b","c"]})", {.literals_per_choice = 3}, nullptr},
      {R"({"enum":["a","b","c","d"]})", {.literals_per_choice = 3}, "a choice of more than 3 fixed texts"},
      {R"({"properties":{"a":{},"b":{},"c":{},"d":{}}})", {.literals_per_choice = 3}, "a choice of more than 3 fixed texts"},
      {R"({"anyOf":[{"enum":[1,2]},{"enum":[3,4]}]})", {.literals_per_choice = 3}, "a choice of more than 3 fixed texts"},
      {R"({"enum":["0123456789","012345678"]})", {.literal_bytes = 24}, nullptr},
      {R"({"enum":["0123456789","0123456789abc"]})", {.literal_bytes = 24},
       "property names, enum values and constants of more than 24 bytes"},
      {R"({"const":{"k":"0123456789012345678901234"}})", {.literal_bytes = 24},
       "property names, enum values and constants of more than 24 bytes"},
      {R"({"anyOf":[{"type":"object"},{"type":"object"},{"type":"array"},{"type":"string"}]})",
       {.alternatives_per_byte = 2}, nullptr},
      {R"({"anyOf":[{"type":"object"},{"type":"object"},{"anyOf":[{"type":"object"}]}]})", {.alternatives_per_byte = 2},
       "a union (`anyOf`, `oneOf`, `enum` or a `type` list) with more than 2 members that can begin with the same"},
      {R"({"anyOf":[{"type":"integer"},{"type":"number"},{"type":"integer"}]})", {.alternatives_per_byte = 2},
       "a union (`anyOf`, `oneOf`, `enum` or a `type` list) with more than 2"},
      {R"({"type":"array","items":{"anyOf":[{"anyOf":[{"type":"string"},{"type":"null"}]},{"anyOf":[{"type":"array"},{"type":"object"}]}]}})",
       {.alternatives_total = 6}, "unions with more than 6 members in all"},
  };
  for (const auto& c : cases) {
    for (bool strict : {true, false}) {
      auto graph = compile(c.schema, strict, c.limits);
      if (!c.refused) {
        EXPECT_TRUE(graph.ok()) << c.schema << ": " << graph.error().display();
        // An accepted row has no error to inspect, so the checks below must be skipped.
        continue;
      }
      ASSERT_FALSE(graph.ok()) << c.schema;
      EXPECT_EQ(graph.error().kind, SchemaError::Kind::TooLarge) << c.schema;
      EXPECT_TRUE(graph.error().display().starts_with(std::string("schema is too large to enforce: ") + c.refused))
          << c.schema << ": " << graph.error().display();
    }
  }
  // The limits a server holds schemas to: a union of more objects than a token may try is refused.
  Json wide = Json::array();
  // The inclusive bound makes 257 members. Each has its own property name, so no two are the same
  // schema, yet all begin with the same brace.
  for (int i = 0; i <= 256; ++i)
    wide.push_back({{"type", "object"}, {"properties", {{"k" + std::to_string(i), {{"type", "string"}}}}}});
  auto refused = compile_schema(Json{{"anyOf", wide}}, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, SchemaError::Kind::TooLarge);
  // Dropping one member leaves 256, which compiles. Together the two results place the default
  // limit between 256 and 257.
  wide.erase(wide.size() - 1);
  EXPECT_TRUE(compile_schema(Json{{"anyOf", wide}}, false).ok());
}

TEST(SchemaCompilerTest, WarnsOncePerKeywordInTheProcess) {
  // Has to be in place before the first compile, or warnings logged earlier would be missed.
  common::LogCapture capture;
  ASSERT_TRUE(compile(R"({"type":"string","format":"uri-reference-once"})", false).ok());
  // A keyword text this process has not warned about yet.
  warn_unsupported("test-keyword-once");
  // The repeat is the point: the count below must stay at 1 after two calls.
  warn_unsupported("test-keyword-once");
  ASSERT_TRUE(compile(R"({"type":"string","pattern":"a"})", false).ok());
  // A different pattern under the same keyword, so a second warning here would mean that values,
  // not keywords, were being remembered.
  ASSERT_TRUE(compile(R"({"type":"string","pattern":"b"})", false).ok());
  auto events = capture.find("A6.4: unsupported JSON Schema keyword");
  size_t test_keyword = 0, pattern = 0;
  for (const auto& e : events) {
    EXPECT_EQ(e.level, common::LogLevel::Warn);
    EXPECT_EQ(e.target, "tessel_server::constraint_json::schema::compiler");
    // Adds 1 when the comparison holds. The field is dereferenced unchecked, so every captured
    // event with this message must carry `keyword`.
    test_keyword += *e.field("keyword") == "test-keyword-once";
    pattern += *e.field("keyword") == "pattern";
  }
  // Exact only because no other test here uses this keyword. A test in the same process that
  // warned about it first would bring the count to 0.
  EXPECT_EQ(test_keyword, 1u);
  // May be 0 or 1: the table of supported schemas also compiles a `pattern` in non-strict mode,
  // and if that test ran first the warning has already been spent.
  EXPECT_LE(pattern, 1u);
}

}  // namespace
}  // namespace tessel::server::constraint_json::schema
