#include <gtest/gtest.h>

#include "common/log.h"
#include "tessel/server/constraint_json/schema/compiler.h"

namespace tessel::server::constraint_json::schema {
namespace {

SchemaResult<NodePtr> compile(std::string_view text, bool strict) {
  const Json schema = Json::parse(text);
  return parse_node(schema, strict, definitions_of(schema), 0);
}

// A short structural description of a node, for comparing trees.
std::string describe(const SchemaNode& n) {
  if (auto* o = n.as<SchemaNode::Object>()) {
    std::string s = "object(";
    for (const auto& [name, node] : o->properties) s += name + ":" + describe(*node) + " ";
    s += "req=";
    for (const auto& r : o->required) s += r + ",";
    return s + (o->additional ? " add)" : " noadd)");
  }
  if (auto* a = n.as<SchemaNode::Array>()) {
    return "array(" + describe(*a->items) + (a->min_items ? " min=" + std::to_string(*a->min_items) : "") +
           (a->max_items ? " max=" + std::to_string(*a->max_items) : "") + ")";
  }
  if (auto* s = n.as<SchemaNode::String>()) {
    if (!s->enum_values && !s->length.bounded()) return "string";
    if (!s->enum_values) {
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
  return "any";
}

TEST(SchemaCompilerTest, CompilesTheSupportedSubset) {
  struct Case {
    const char* schema;
    bool strict;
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
    auto node = compile(c.schema, c.strict);
    ASSERT_TRUE(node.ok()) << c.schema << ": " << node.error().display();
    EXPECT_EQ(describe(**node), c.want) << c.schema << (c.strict ? " strict" : " non-strict");
  }
}

TEST(SchemaCompilerTest, RefusesWithFixedMessages) {
  struct Case {
    const char* schema;
    bool strict;
    SchemaError::Kind kind;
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

TEST(SchemaCompilerTest, SelfReferenceStopsAtTheDepthLimit) {
  const char* schema = R"({"$defs":{"L":{"$ref":"#/$defs/L"}},"$ref":"#/$defs/L"})";
  auto strict = compile(schema, true);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().kind, SchemaError::Kind::Unsupported);
  EXPECT_EQ(strict.error().keyword, "$ref:recursion-depth");
  auto loose = compile(schema, false);
  ASSERT_TRUE(loose.ok());
  EXPECT_EQ(describe(**loose), "any");

  // Nesting: 63 levels below the root still compile, 64 do not.
  const auto nested = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += R"({"type":"array","items":)";
    s += R"({"type":"null"})";
    for (int i = 0; i < levels; ++i) s += "}";
    return s;
  };
  EXPECT_TRUE(compile(nested(63), true).ok());
  EXPECT_FALSE(compile(nested(64), true).ok());
  // A recursive definition used inside properties is cut at the limit, not followed forever.
  auto tree = compile(R"({"$defs":{"T":{"type":"object","properties":{"kids":{"type":"array","items":{"$ref":"#/$defs/T"}}}}},
                          "$ref":"#/$defs/T"})",
                      false);
  EXPECT_TRUE(tree.ok());
}

TEST(SchemaCompilerTest, WarnsOncePerKeywordInTheProcess) {
  common::LogCapture capture;
  ASSERT_TRUE(compile(R"({"type":"string","format":"uri-reference-once"})", false).ok());
  // A keyword text this process has not warned about yet.
  warn_unsupported("test-keyword-once");
  warn_unsupported("test-keyword-once");
  ASSERT_TRUE(compile(R"({"type":"string","pattern":"a"})", false).ok());
  ASSERT_TRUE(compile(R"({"type":"string","pattern":"b"})", false).ok());
  auto events = capture.find("A6.4: unsupported JSON Schema keyword");
  size_t test_keyword = 0, pattern = 0;
  for (const auto& e : events) {
    EXPECT_EQ(e.level, common::LogLevel::Warn);
    EXPECT_EQ(e.target, "tessel_server::constraint_json::schema::compiler");
    test_keyword += *e.field("keyword") == "test-keyword-once";
    pattern += *e.field("keyword") == "pattern";
  }
  EXPECT_EQ(test_keyword, 1u);
  EXPECT_LE(pattern, 1u);
}

}  // namespace
}  // namespace tessel::server::constraint_json::schema
