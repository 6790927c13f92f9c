// Mask time per token of the JSON constraints over the published Qwen3 tokenizer's whole
// vocabulary, following a realistic structured answer token by token. Prints the one-off
// cost of the token map and one line per constraint kind:
//   constraint kind=schema vocab=151669 mask_us=…
//
//   build/bench/constraint_json/constraint_bench [cache folder]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "tessel/server/constraint_json/json_object_constraint.h"
#include "tessel/server/constraint_json/schema/constraint.h"
#include "testkit/real_tokenizers.h"

namespace cj = tessel::server::constraint_json;

namespace {

using Clock = std::chrono::steady_clock;

// Builds one token map from the Qwen3 tokenizer, encodes a fixed JSON answer and walks each kind
// of constraint through it, timing the mask made before every token. time_masks does the walk: it
// takes a mask, checks that the answer's next token is allowed, then advances the constraint. main
// gives each of five passes a fresh constraint over the shared map and reports the pass with the
// lowest mean, so set-up cost stays out of the mask figures.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The two history alternatives both start with year and part only at event or award, so an item
// fits both until its second key. Keys stand in the same order here as in kAnswer.
const char* kSchema = R"({
  "type": "object",
  "properties": {
    "name": {"type": "string"},
    "age": {"type": "integer"},
    "email": {"type": "string"},
    "status": {"enum": ["active", "inactive", "pending review"]},
    "tags": {"type": "array", "items": {"type": "string"}, "maxItems": 8},
    "address": {
      "type": "object",
      "properties": {"street": {"type": "string"}, "city": {"type": "string"}, "postcode": {"type": "string"}},
      "required": ["street", "city", "postcode"],
      "additionalProperties": false
    },
    "score": {"type": "number"},
    "verified": {"type": "boolean"},
    "notes": {"type": ["string", "null"]},
    "history": {"type": "array", "items": {"anyOf": [
      {"type": "object", "properties": {"year": {"type": "integer"}, "event": {"type": "string"}}, "required": ["year", "event"], "additionalProperties": false},
      {"type": "object", "properties": {"year": {"type": "integer"}, "award": {"type": "string"}}, "required": ["year", "award"], "additionalProperties": false}
    ]}}
  },
  "required": ["name", "age", "email", "status", "tags", "address", "score", "verified", "notes", "history"],
  "additionalProperties": false
})";

// Has to stay valid under kSchema, since a token the mask refuses marks the result line as faulty.
// The line breaks and indentation are part of the text and are encoded and masked like the rest.
const char* kAnswer = R"({
  "name": "Margaret Okonkwo-Lindqvist",
  "age": 47,
  "email": "m.okonkwo@example.org",
  "status": "pending review",
  "tags": ["botanist", "field research", "pollination ecology", "seed banks"],
  "address": {"street": "14 Harbour View Road", "city": "Tromsø", "postcode": "9008"},
  "score": 87.25,
  "verified": true,
  "notes": "Prefers to be contacted by email in the mornings; travelling to the Svalbard vault from 3 to 17 June.",
  "history": [
    {"year": 2009, "event": "Joined the Arctic seed-bank survey team"},
    {"year": 2016, "award": "Linnean Medal for field botany"},
    {"year": 2021, "event": "Led the pollinator decline study across four counties"}
  ]
})";

// While time_masks runs, mean_us holds the running sum; it becomes a mean only at the final
// division.
struct Timing {
  double mean_us = 0;
  double max_us = 0;
};

// Masks every step of the answer; `ok` turns false if the mask ever refuses the answer's token.
template <class Constraint>
Timing time_masks(Constraint& c, const std::vector<uint32_t>& ids, size_t vocab, uint32_t eos, bool& ok) {
  Timing t;
  for (uint32_t id : ids) {
    auto start = Clock::now();
    // Only the mask is timed; the check and the advance below fall outside the measured span.
    auto mask = c.step_mask(vocab);
    const double us = seconds_since(start) * 1e6;
    t.mean_us += us;
    t.max_us = std::max(t.max_us, us);
    // The mask describes the position before this token, so it must be read before advance moves
    // on. Once false, ok stays false for the rest of the walk.
    ok = ok && mask[id] == 1;
    c.advance(id);
  }
  // After the last token the answer is complete, so the end token must be allowed. This extra mask
  // is checked but not timed.
  ok = ok && c.step_mask(vocab)[eos] == 1;
  t.mean_us /= static_cast<double>(ids.size());
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  // Set ahead of the tokenizer lookup, and replaces a value already in the environment.
  if (argc > 1) setenv("BRAMBLE_TOKENIZER_CACHE", argv[1], 1);
  common::set_min_log_level(common::LogLevel::Warn);
  auto dir = testkit::real_tokenizer_dir("qwen3");
  // A tokenizer that is not there counts as a skip with exit code 0; one that is there but does
  // not load exits with 1.
  if (!dir) {
    std::printf("constraint skipped: %s\n", testkit::kRealTokenizerMissing);
    return 0;
  }
  auto tok = tessel::tokenizer::Tokenizer::from_file(*dir / "tokenizer.json");
  if (!tok.ok()) {
    std::printf("failed to load the tokenizer: %s\n", tok.error().message.c_str());
    return 1;
  }
  auto start = Clock::now();
  auto map = cj::TokenBytesMap::build(**tok);
  const double build_ms = seconds_since(start) * 1e3;
  const size_t vocab = map->vocab_size();
  std::printf("token map vocab=%zu build_ms=%.0f trie_nodes=%zu\n", vocab, build_ms, map->index().all.node_count());

  const uint32_t eos = *(*tok)->token_to_id("<|im_end|>");
  auto ids = (*tok)->encode(kAnswer);
  if (!ids.ok()) return 1;
  const auto schema = cj::schema::Json::parse(kSchema);

  // strict is read for the two schema kinds only; the object kind ignores it.
  struct Kind {
    const char* name;
    bool strict;
  };
  for (Kind kind : {Kind{"schema", true}, Kind{"schema-nonstrict", false}, Kind{"object", false}}) {
    // The huge starting mean lets the first pass replace it. ok sits outside the pass loop, so a
    // refusal in one pass marks the whole kind.
    Timing best{1e30, 0};
    bool ok = true;
    for (int pass = 0; pass < 5; ++pass) {
      Timing t;
      if (std::string(kind.name) == "object") {
        cj::JsonObjectConstraint c(map, {eos});
        t = time_masks(c, *ids, vocab, eos, ok);
      } else {
        // A walk leaves its constraint at the end of the answer, so each pass creates a new one,
        // outside the timed span.
        auto c = cj::schema::SchemaConstraint::create(map, {eos}, schema, kind.strict);
        if (!c.ok()) {
          std::printf("schema refused: %s\n", c.error().display().c_str());
          return 1;
        }
        t = time_masks(**c, *ids, vocab, eos, ok);
      }
      // The whole Timing is kept, so max_us is the slowest step of the fastest pass, not the
      // slowest over all five.
      if (t.mean_us < best.mean_us) best = t;
    }
    std::printf("constraint kind=%s vocab=%zu tokens=%zu mask_us=%.1f max_us=%.0f%s\n", kind.name, vocab, ids->size(),
                best.mean_us, best.max_us, ok ? "" : " (the answer was masked: constraint fault)");
  }
  return 0;
}
