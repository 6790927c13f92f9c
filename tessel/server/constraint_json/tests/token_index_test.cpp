// The token index's masks against the plain definition: a token is allowed exactly when a copy
// of the grammar accepts all its bytes.

#include <gtest/gtest.h>

#include "tessel/server/constraint_json/json_grammar.h"
#include "tessel/server/constraint_json/schema/compiler.h"
#include "tessel/server/constraint_json/schema/grammar.h"
#include "tessel/server/constraint_json/token_bytes_map.h"
#include "test_vocab.h"
#include "testkit/model_folder.h"
#include "testkit/real_tokenizers.h"
#include "testkit/required_check.h"
#include "testkit/temp_dir.h"

namespace tessel::server::constraint_json {
namespace {

// The reference mask: each token runs on its own copy of g, so a token refused halfway leaves
// nothing behind for the next. Tokens without bytes are skipped and keep 0, since an empty loop
// would otherwise count them as accepted.
template <class G>
std::vector<uint8_t> brute_force(const TokenBytesMap& map, const G& g) {
  std::vector<uint8_t> mask(map.vocab_size(), 0);
  for (uint32_t i = 0; i < map.vocab_size(); ++i) {
    const std::string_view bytes = map.bytes(i);
    if (bytes.empty()) continue;
    G copy = g;
    bool ok = true;
    for (size_t k = 0; k < bytes.size() && ok; ++k) ok = copy.step(static_cast<uint8_t>(bytes[k]));
    mask[i] = ok;
  }
  return mask;
}

// Compares the index's mask with the plain one at every byte of `text`.
template <class G>
void compare_along(const TokenBytesMap& map, G g, std::string_view text, const std::string& where) {
  // One filler serves all positions, so leftovers of an earlier fill that altered a later mask
  // would show as a mismatch.
  MaskFiller<G> filler;
  // Runs up to and including text.size(), so the mask after the last byte is compared too: n bytes
  // give n + 1 comparisons.
  for (size_t k = 0; k <= text.size(); ++k) {
    std::vector<uint8_t> fast(map.vocab_size(), 0);
    filler.fill(map.index(), g, fast);
    const auto slow = brute_force(map, g);
    for (uint32_t i = 0; i < map.vocab_size(); ++i) {
      if (fast[i] != slow[i]) {
        ADD_FAILURE() << where << " after \"" << text.substr(0, k) << "\": token " << i << " \"" << map.bytes(i)
                      << "\" index says " << int(fast[i]) << ", bytes say " << int(slow[i]);
        return;
      }
    }
    // The grammar moves on only after the comparison. The text has to be valid for it, as a
    // refused byte ends this helper, though not the calling test.
    if (k < text.size()) {
      ASSERT_TRUE(g.step(static_cast<uint8_t>(text[k]))) << where << " at " << k;
    }
  }
}

TEST(TokenIndexTest, MasksMatchTheBytesForEveryGrammarState) {
  const auto map = TokenBytesMap::from_pieces(testing::tricky_vocabulary());
  // Sixty blanks inside a string take the walk through many positions where the vocabulary's runs
  // of 64 and 65 blanks have to be judged.
  const std::string padded = "{\"k\": \"" + std::string(60, ' ') + "x\", \"k2\": [1, 2.5e3, true, null]}";
  for (std::string_view doc : {std::string_view("{\"a\": \"x y\\n\\u00e9\\ud83d\\ude00 \\\" z\", \"b\": [1, -2.5e+3, {}]}"),
                               std::string_view(padded)})
    compare_along(*map, JsonGrammar(), doc, "json_object");

  struct Case {
    const char* schema;
    bool strict;
    const char* text;
  } cases[] = {
      // Value strings, enums, numbers, nested objects.
      {R"({"type":"object","properties":{"name":{"type":"string"},"age":{"type":"integer"},
          "status":{"enum":["active","inactive"]},"tags":{"type":"array","items":{"type":"string"}}}})",
       true, R"({"name": "ab \"c\" \u00e9", "age": 12, "status": "active", "tags": ["x", "a\tb"]})"},
      // Declared and undeclared keys together: the key's text decides what follows.
      {R"({"type":"object","properties":{"a":{"type":"integer"},"ab":{"type":"string"}}})", false,
       R"({"x": 1, "ab": "s", "a": 2, "\u0062": [true]})"},
      // Only undeclared keys.
      {R"({"type":"object"})", false, R"({"hello": {"world": "x"}, "b": null})"},
      // Union members alive together inside strings.
      {R"({"anyOf":[{"type":"object","properties":{"a":{"type":"string"}}},
                    {"type":"object","properties":{"a":{"enum":["active"]}}}]})", true, R"({"a": "active"})"},
      {R"({"type":"array","items":{"anyOf":[{"type":"string"},{"type":"number"}]},"maxItems":3})", true,
       R"(["a", 10, "b"])"},
  };
  for (const auto& c : cases) {
    const auto schema = schema::Json::parse(c.schema);
    auto graph = schema::compile_schema(schema, c.strict);
    ASSERT_TRUE(graph.ok()) << c.schema;
    compare_along(*map, schema::SchemaGrammar((*graph)->root()), c.text, c.schema);
  }
}

TEST(TokenIndexTest, TrieKeepsEveryTokenOnce) {
  // Ids are positions in this list: "ab" stands at 0 and 5, the empty piece at 2.
  const auto map = TokenBytesMap::from_pieces({"ab", "a", "", "abc", "b", "ab", "\xFF"});
  const TokenTrie& trie = map->index().all;
  // Sorted in a copy, so the test does not depend on the order the trie keeps. Ids 0 and 5 share
  // the same bytes, yet both have to be there.
  std::vector<uint32_t> tokens = trie.tokens;
  std::sort(tokens.begin(), tokens.end());
  EXPECT_EQ(tokens, (std::vector<uint32_t>{0, 1, 3, 4, 5, 6})) << "the empty token is left out";
  EXPECT_EQ(trie.node_count(), 6u);  // root, a, ab, abc, b, \xFF
  EXPECT_EQ(trie.max_depth, 3u);
  // Each link leads forward and at most to one past the last node, so a walk that follows next
  // always advances and comes to an end.
  for (size_t i = 1; i < trie.node_count(); ++i) {
    EXPECT_GT(trie.next[i], i);
    EXPECT_LE(trie.next[i], trie.node_count());
  }
}

TEST(TokenBytesMapTest, OneMapPerLiveTokenizer) {
  testkit::TempDir dir;
  testkit::write_tokenizer_files(dir.path(), 300);
  auto first = tokenizer::Tokenizer::from_file(dir / "tokenizer.json");
  ASSERT_TRUE(first.ok());
  std::shared_ptr<const tokenizer::Tokenizer> tok = *first;
  const auto map = TokenBytesMap::shared_for(tok);
  // Equal shared pointers mean the same map object, not just equal contents.
  EXPECT_EQ(TokenBytesMap::shared_for(tok), map) << "built once per tokenizer";
  EXPECT_EQ(map->vocab_size(), tok->vocab_size(true));
  // The first id past the end gives empty bytes instead of a failure.
  EXPECT_EQ(map->bytes(static_cast<uint32_t>(map->vocab_size())), "");
  for (uint32_t id = 0; id < map->vocab_size(); ++id) {
    // Decodes each id alone, with special tokens kept, to check the map's bytes against the
    // tokenizer's own text.
    const uint32_t one[] = {id};
    EXPECT_EQ(map->bytes(id), *tok->decode(one, false)) << id;
  }
  // Another tokenizer gets its own map.
  auto second = tokenizer::Tokenizer::from_file(dir / "tokenizer.json");
  ASSERT_TRUE(second.ok());
  // Both tokenizers come from the same file, so only the objects tell them apart; the first is
  // still alive here.
  EXPECT_NE(TokenBytesMap::shared_for(*second), map);
}

TEST(TokenIndexTest, RealVocabularyMasksMatchTheBytes) {
  auto dir = testkit::real_tokenizer_dir("qwen3");
  if (!dir) TESTKIT_SKIP_OR_FAIL(testkit::kRealTokenizerMissing);
  auto tok = tokenizer::Tokenizer::from_file(*dir / "tokenizer.json");
  ASSERT_TRUE(tok.ok());
  const auto map = TokenBytesMap::build(**tok);
  EXPECT_EQ(map->vocab_size(), (*tok)->vocab_size(true));
  EXPECT_EQ(map->bytes(*(*tok)->token_to_id("<|im_end|>")), "<|im_end|>") << "special tokens map to their text";
  const auto schema = schema::Json::parse(R"({"type":"object","properties":{
      "title":{"type":"string"},"year":{"type":"integer"},"genre":{"enum":["sci-fi","drama"]},
      "cast":{"type":"array","items":{"type":"string"}}},"additionalProperties":true})");
  auto graph = schema::compile_schema(schema, false);
  ASSERT_TRUE(graph.ok());
  const std::string text = "{\"title\": \"Caf\xC3\xA9 \\\"Lumi\\u00e8re\\\"\", \"x\": {\"y\": [1]}, \"year\": 1987, "
                           "\"genre\": \"drama\", \"cast\": [\"A. Jones\", \"B\"]}";
  auto ids = (*tok)->encode(text);
  ASSERT_TRUE(ids.ok());
  schema::SchemaGrammar g((*graph)->root());
  MaskFiller<schema::SchemaGrammar> filler;
  size_t step = 0;
  // Moves through the text token by token and compares at token boundaries only. Tokens between
  // two comparisons are still stepped, so that the grammar keeps up with the text.
  for (uint32_t id : *ids) {
    // Brute force over 151k tokens is slow: compare on every third step.
    if (step++ % 3 == 0) {
      std::vector<uint8_t> fast(map->vocab_size(), 0);
      filler.fill(map->index(), g, fast);
      EXPECT_EQ(fast, brute_force(*map, g)) << "at token " << step;
      // Two equal masks could both be wrong about valid text, so the token that really comes next
      // must be allowed as well.
      EXPECT_TRUE(fast[id]) << "the text's own token " << id << " is masked at step " << step;
    }
    for (char c : map->bytes(id)) ASSERT_TRUE(g.step(static_cast<uint8_t>(c)));
  }
  EXPECT_TRUE(g.can_end());
}

}  // namespace
}  // namespace tessel::server::constraint_json
