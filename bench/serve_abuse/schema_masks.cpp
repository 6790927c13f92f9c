// What the hostile schemas of run.py cost inside the constraint, over the published Qwen3
// vocabulary, each followed along an answer that keeps the most of it alive: compile time, the
// compiled graph's nodes, the resident memory compiling added, and the mask time per output
// token (goal: <= 50 ms). One line per schema:
//   schema_masks name=selfref status=ok nodes=2 compile_ms=0.0 rss_growth_mb=0 tokens=… mask_ms_mean=… mask_ms_max=…
//
//   build/bench/serve_abuse/schema_masks

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "tessel/server/constraint_json/schema/constraint.h"
#include "testkit/real_tokenizers.h"

namespace cj = tessel::server::constraint_json;
using Json = cj::schema::Json;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Takes the number after the VmRSS label: stol skips the padding and stops at the " kB" that
// follows. Returns -1 when the status file can't be read or has no such line.
long rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// Both properties of each level refer to the same next definition, so the schema grows linearly
// and its expansion doubles per level: chained(20) has 21 definitions, d0 to d20, but 2^20 =
// 1,048,576 paths down to the string.
Json chained(int levels) {
  Json defs = Json::object();
  for (int i = 0; i < levels; ++i) {
    const Json next = {{"$ref", "#/$defs/d" + std::to_string(i + 1)}};
    defs["d" + std::to_string(i)] = {{"type", "object"}, {"properties", {{"a", next}, {"b", next}}}};
  }
  defs["d" + std::to_string(levels)] = {{"type", "string"}};
  return {{"$defs", defs}, {"$ref", "#/$defs/d0"}};
}

// The first bytes of the chained schema's one value: every object holds both properties.
std::string chained_answer(int levels, size_t bytes) {
  std::string out;
  std::function<void(int)> write = [&](int level) {
    // Without this stop the walk would write the whole value, whose size doubles with each level.
    // The levels still open go on appending their keys and braces while unwinding, so the text
    // overshoots and the final substr cuts it to length.
    if (out.size() >= bytes) return;
    if (level == levels) {
      out += "\"x\"";
      return;
    }
    out += "{\"a\":";
    write(level + 1);
    out += ",\"b\":";
    write(level + 1);
    out += "}";
  };
  write(0);
  return out.substr(0, bytes);
}

// The members differ in nothing but the tag's constant, so the integer in v rules none of them
// out. With 256 members, the tag text "t2" leaves 56 (t200 to t255), "t25" leaves 6 and "t255"
// leaves one.
Json alike_union(int members) {
  Json any_of = Json::array();
  for (int i = 0; i < members; ++i) {
    char tag[8];
    std::snprintf(tag, sizeof tag, "t%03d", i);
    any_of.push_back({{"type", "object"},
                      {"properties", {{"v", {{"type", "integer"}}}, {"tag", {{"const", tag}}}}},
                      {"required", {"v", "tag"}},
                      {"additionalProperties", false}});
  }
  return {{"anyOf", any_of}};
}

// Both branches accept an object holding just "a", since z is optional, so that key never tells
// them apart. Each level doubles the combinations of branches: 12 levels give 2^12 = 4096 for one
// answer.
Json nested_unions(int levels) {
  Json defs = Json::object();
  for (int i = 0; i < levels; ++i) {
    const Json next = {{"$ref", "#/$defs/d" + std::to_string(i + 1)}};
    defs["d" + std::to_string(i)] = {
        {"anyOf",
         {{{"type", "object"}, {"properties", {{"a", next}}}},
          {{"type", "object"}, {"properties", {{"a", next}, {"z", {{"type", "null"}}}}}}}}};
  }
  defs["d" + std::to_string(levels)] = {{"type", "integer"}};
  return {{"$defs", defs}, {"$ref", "#/$defs/d0"}};
}

// Here the required key itself picks the member, unlike alike_union. The zero padding gives the
// names equal length up to 999999, so none is a prefix of another.
Json wide_union(int members) {
  Json any_of = Json::array();
  for (int i = 0; i < members; ++i) {
    char field[16];
    std::snprintf(field, sizeof field, "field_%06d", i);
    any_of.push_back({{"type", "object"},
                      {"properties", {{field, {{"type", "string"}, {"description", "one of many fields"}}}}},
                      {"required", {field}},
                      {"additionalProperties", false}});
  }
  return {{"anyOf", any_of}};
}

// The widest choices of fixed texts accepted: an enum's values, an object's property names.
Json wide_enum(int values) {
  Json out = Json::array();
  // All values share the 13 characters "value number ", so none drops out before the digits.
  for (int i = 0; i < values; ++i) out.push_back("value number " + std::to_string(i));
  return {{"enum", out}};
}

// No property is required, and some names are prefixes of others: after property_1 the name may
// close or go on to property_10 and property_100.
Json wide_object(int properties) {
  Json out = Json::object();
  for (int i = 0; i < properties; ++i) out["property_" + std::to_string(i)] = {{"type", "integer"}};
  return {{"type", "object"}, {"properties", out}};
}

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace

int main() {
  common::set_min_log_level(common::LogLevel::Error);
  auto dir = testkit::real_tokenizer_dir("qwen3");
  // A tokenizer that was not fetched counts as a skip with exit status 0; one that is there but
  // fails to load exits with 1.
  if (!dir) {
    std::printf("schema_masks skipped: %s\n", testkit::kRealTokenizerMissing);
    return 0;
  }
  auto tok = tessel::tokenizer::Tokenizer::from_file(*dir / "tokenizer.json");
  if (!tok.ok()) {
    std::printf("failed to load the tokenizer: %s\n", tok.error().message.c_str());
    return 1;
  }
  auto map = cj::TokenBytesMap::build(**tok);
  const size_t vocab = map->vocab_size();
  const uint32_t eos = *(*tok)->token_to_id("<|im_end|>");

  struct Case {
    const char* name;
    Json schema;
    std::string answer;
  };
  std::string nested = "7";
  // The 12 wraps must match the level count given to nested_unions below: each "a" goes down one
  // definition, so the 7 lands on d12, the integer.
  for (int i = 0; i < 12; ++i) nested = "{\"a\":" + nested + "}";
  const Case cases[] = {
      {"chained20", chained(20), chained_answer(20, 2000)},
      {"chained22", chained(22), chained_answer(22, 2000)},
      // No finite value: the answer nests for as long as the output goes.
      {"selfref", Json::parse(R"({"$defs":{"n":{"type":"object","properties":{"a":{"$ref":"#/$defs/n"},
                                  "b":{"$ref":"#/$defs/n"}}}},"$ref":"#/$defs/n"})"),
       repeat("{\"a\":", 1000)},
      // Every member alive until the constant of the last key.
      {"union256", alike_union(256), "{\"v\": 1234567890123456, \"tag\": \"t255\"}"},
      {"nested", nested_unions(12), nested},
      {"enum16k", wide_enum(16384), "\"value number 16383\""},
      {"props16k", wide_object(16384), "{\"property_1\": 1, \"property_10\": 2, \"property_100\": 3, \"property_16383\": 4"},
      {"anyof100k", wide_union(100000), "{\"field_099999\": \"x\"}"},
  };
  for (const auto& c : cases) {
    auto ids = (*tok)->encode(c.answer);
    if (!ids.ok()) return 1;
    // Read after the answer is encoded, so that the tokenizer's own allocations stay out of the
    // growth figure.
    const long rss_before = rss_kb();
    auto start = Clock::now();
    auto built = cj::schema::SchemaConstraint::create(map, {eos}, c.schema, true);
    // Taken before memory is read again, which keeps the parsing of the status file out of the
    // compile time.
    const double compile_ms = ms_since(start);
    const long growth_mb = (rss_kb() - rss_before) / 1024;
    if (!built.ok()) {
      std::printf("schema_masks name=%s status=refused compile_ms=%.1f rss_growth_mb=%ld error=\"%s\"\n", c.name,
                  compile_ms, growth_mb, built.error().display().c_str());
      // A refused schema is reported as a result: the remaining cases still run and the exit
      // status stays 0.
      continue;
    }
    auto& constraint = **built;
    double total = 0, most = 0;
    bool followed = true;
    for (uint32_t id : *ids) {
      start = Clock::now();
      // The mask is taken before advance, because it must describe the state in which this token
      // is chosen. Only this call is timed, not the advance.
      auto mask = constraint.step_mask(vocab);
      const double ms = ms_since(start);
      total += ms;
      most = std::max(most, ms);
      // Once one answer token is masked this stays false, and the line printed for the case says
      // so.
      followed = followed && mask[id] == 1;
      constraint.advance(id);
    }
    // The 50 ms goal is printed for the reader and not enforced: a slower mask does not change the
    // exit status.
    std::printf("schema_masks name=%s status=ok compile_ms=%.1f rss_growth_mb=%ld tokens=%zu mask_ms_mean=%.2f "
                "mask_ms_max=%.2f (goal <= 50)%s\n",
                c.name, compile_ms, growth_mb, ids->size(), total / static_cast<double>(ids->size()), most,
                followed ? "" : " (the answer was masked: constraint fault)");
  }
  return 0;
}
