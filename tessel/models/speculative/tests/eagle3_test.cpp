// The EAGLE-3 drafter: its loader's reading and checks, the layer runs of its drafting and
// re-seeding, the hot-vocabulary verification, and its loop's output against the verifier's
// own greedy decoding.

#include "tessel/models/speculative/eagle3.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>

#include "common/log.h"
#include "head_fixtures.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/speculative/round_state.h"
#include "tessel/models/test_support/logit_checks.h"
#include "testkit/drafter_folders.h"
#include "testkit/temp_dir.h"

using namespace head_fixture;
using namespace tessel::models::speculative;
using logit_checks::host_floats;

namespace {

// The draft vocabulary equals the verifier's 16 tokens, so the loader builds neither a hot list
// nor an offset table. Tests that need them lower draft_vocab_size.
testkit::Eagle3Recipe eagle(uint64_t seed = 11) {
  testkit::Eagle3Recipe r;
  r.vocab_size = 16;
  r.draft_vocab_size = 16;
  r.seed = seed;
  return r;
}

// The recipe's vocabulary doubles as the verifier's, so the two agree unless a case overrides the
// written configuration. The drafter comes back by value and not const, because drafting changes
// its cache.
Result<Eagle3Drafter> load_drafter(const std::filesystem::path& dir, const testkit::Eagle3Recipe& r,
                                   std::vector<uint32_t> eos = {}, uint64_t hidden = 64) {
  testkit::write_eagle3_folder(dir, r);
  return load_eagle3(dir, hidden, r.vocab_size, eos, kCpu);
}

// For hidden states whose shape matters to a test and whose values do not.
mlx::Array zeros(std::vector<int32_t> shape) {
  return mlx::ops::arith::zeros(shape, mlx::Dtype::F32, kCpu).value();
}

// Unsets a variable for the test's lifetime and restores it.
struct EnvGuard {
  // Kept as a pointer, not copied, so the text passed in must outlive the guard. A string literal
  // does.
  const char* name;
  // Empty means the variable was not set, which differs from being set to empty text. The
  // destructor needs the difference to restore the right state.
  std::optional<std::string> saved;
  explicit EnvGuard(const char* n) : name(n) {
    // Copied, because a later setenv or unsetenv may invalidate the text getenv points to.
    if (const char* v = std::getenv(n)) saved = v;
  }
  // Runs on an early return from a failed ASSERT as well, so the change cannot reach later tests.
  ~EnvGuard() {
    if (saved)
      setenv(name, saved->c_str(), 1);
    else
      unsetenv(name);
  }
};

}  // namespace

TEST(Eagle3Drafter, LoaderReadsItsConfiguration) {
  testkit::TempDir tmp;
  // The guard has to come before unsetenv: it only saves the value, and would find nothing to save
  // afterwards.
  EnvGuard env("TESSEL_EAGLE3_NO_FCS");
  unsetenv("TESSEL_EAGLE3_NO_FCS");
  using Edit = std::function<void(testkit::Eagle3Recipe&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::vector<uint32_t> aux;
    uint64_t block;
    bool fcs;
  };
  // Layer ids load one lower than configured, 2, 20, 37 becoming 1, 19, 36, except that 0 stays 0.
  // The block size is the speculative token count plus two, so 6 gives 8, and it falls back to 5
  // when no count is configured.
  const std::vector<Case> cases = {
      {"three layers",
       [](auto& r) {
         r.aux_layer_ids = {2, 20, 37};
       },
       {1, 19, 36},
       5,
       true},
      {"layer zero stays",
       [](auto& r) {
         r.aux_layer_ids = {0, 5};
       },
       {0, 4},
       5,
       true},
      {"non-integers skipped",
       [](auto& r) {
         // With "a" skipped one layer is left, so fc takes 64 columns, and the norms count as
         // complete without fcs.1.
         r.aux_layer_ids = {"a", 5};
         r.fc_columns = 64;
         r.omit = {"fcs.1.weight"};
       },
       {4},
       5,
       true},
      {"speculative tokens", [](auto& r) { r.speculative_tokens = 6; }, {1, 3}, 8, true},
      {"no speculators config", [](auto& r) { r.speculative_tokens.reset(); }, {1, 3}, 5, true},
      {"empty proposal methods",
       [](auto& r) {
         // The section exists but its list has no first entry to read, so the loader must fall
         // back to the default block size.
         r.config = {{"speculators_config", {{"proposal_methods", nlohmann::ordered_json::array()}}}};
       },
       {1, 3},
       5,
       true},
      {"partial norms disable all",
       [](auto& r) {
         r.aux_layer_ids = {2, 4, 6};
         // Three layers need three norms. With one missing the loader uses none of them and still
         // loads.
         r.omit = {"fcs.2.weight"};
       },
       {1, 3, 5},
       5,
       false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::Eagle3Recipe r = eagle();
    c.edit(r);
    auto d = load_drafter(tmp.path() / std::to_string(i++), r);
    ASSERT_TRUE(d.ok()) << d.error().display();
    EXPECT_EQ(d->aux_layer_ids, c.aux);
    EXPECT_EQ(d->block_size, c.block);
    EXPECT_EQ(d->fcs.has_value(), c.fcs);
    EXPECT_TRUE(d->hot_ids.empty());
    EXPECT_TRUE(d->d2t.empty());
    EXPECT_FALSE(d->hot_ids_array);
  }
  // Set to the empty text, the variable still turns the norms off.
  setenv("TESSEL_EAGLE3_NO_FCS", "", 1);
  // This is the unedited recipe with all its norms, so only the variable can explain their
  // absence.
  auto d = load_drafter(tmp.path() / "nofcs", eagle());
  ASSERT_TRUE(d.ok()) << d.error().display();
  EXPECT_FALSE(d->fcs);
}

TEST(Eagle3Drafter, LoaderRefusals) {
  testkit::TempDir tmp;
  using Edit = std::function<void(testkit::Eagle3Recipe&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string error;
    uint64_t verifier_hidden = 64;
  };
  const std::vector<Case> cases = {
      {"hidden", [](auto&) {},
       "Eagle3Drafter: drafter hidden_size 64 != verifier hidden_size 32 (wrong draft model?)", 32},
      {"vocabulary",
       [](auto& r) {
         // Changes the written configuration alone. The loader is still told that the verifier has
         // 16 tokens, so the two disagree.
         r.config = {{"vocab_size", 17}};
       },
       "Eagle3Drafter: drafter vocab_size 17 != verifier vocab_size 16 (d2t-mapped target ids would be "
       "invalid)"},
      {"no aux layers",
       [](auto& r) {
         r.config = {{"eagle_config", nullptr}};
       },
       "Eagle3Drafter: config missing eagle_config.eagle_aux_hidden_state_layer_ids"},
      {"empty aux layers", [](auto& r) { r.aux_layer_ids = {}; },
       "Eagle3Drafter: config missing eagle_config.eagle_aux_hidden_state_layer_ids"},
      {"zero head size",
       [](auto& r) {
         r.config = {{"head_dim", 0}};
       },
       "Eagle3Drafter: head_dim must be above 0"},
      {"fc for fewer layers",
       [](auto& r) {
         r.aux_layer_ids = {2, 4, 6};
         // 128 columns fit two layers of 64, while the three listed need 192.
         r.fc_columns = 128;
       },
       "Eagle3Drafter: fc.weight shape [64, 128] != [64, 192] (hidden_size / aux_layer count mismatch)"},
      {"d2t length",
       [](auto& r) {
         r.draft_vocab_size = 8;
         r.d2t = {0, 0, 0, 0, 0, 0};
       },
       "Eagle3Drafter: d2t length 6 != draft_vocab_size 8"},
      {"d2t past the vocabulary",
       [](auto& r) {
         r.draft_vocab_size = 4;
         // The table holds offsets, not ids: draft id 2 plus 14 gives 16, the first id past a
         // vocabulary that ends at 15.
         r.d2t = {0, 1, 14, 2};
       },
       "Eagle3Drafter: d2t maps draft id 2 to target id 16, outside the verifier vocabulary of 16"},
      {"d2t below zero",
       [](auto& r) {
         r.draft_vocab_size = 4;
         // Draft id 1 plus -2 gives -1, just below the lowest valid id.
         r.d2t = {0, -2, 0, 0};
       },
       "Eagle3Drafter: d2t maps draft id 1 to target id -1, outside the verifier vocabulary of 16"},
      {"missing d2t",
       [](auto& r) {
         r.draft_vocab_size = 4;
         // A draft vocabulary of 4 cannot stand for the verifier's 16 without the table, so its
         // absence is an error and not a default.
         r.omit = {"d2t"};
       },
       "Eagle3Drafter: tensor 'd2t' not found"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::Eagle3Recipe r = eagle();
    c.edit(r);
    auto d = load_drafter(tmp.path() / std::to_string(i++), r, {}, c.verifier_hidden);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().text(), c.error);
  }
  // An end-of-sequence id the verifier's head has no row for is refused too.
  testkit::Eagle3Recipe r = eagle();
  r.draft_vocab_size = 4;
  auto d = load_drafter(tmp.path() / "eos", r, {40});
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().text(),
            "Eagle3Drafter: end-of-sequence id 40 lies outside the verifier vocabulary of 16");
}

// A reduced vocabulary of 32000 draft ids with one of two end-of-sequence ids already among its
// targets: 32001 hot ids, the missing one last.
TEST(Eagle3Drafter, HotVocabularyAppendsMissingEndOfSequenceIds) {
  testkit::TempDir tmp;
  common::LogCapture logs;
  testkit::Eagle3Recipe r = eagle();
  // Both sizes are set here, because the offsets only matter when the draft vocabulary is the
  // smaller one.
  r.vocab_size = 64000;
  r.draft_vocab_size = 32000;
  auto d = load_drafter(tmp.path() / "big", r, {0, 63999});
  ASSERT_TRUE(d.ok()) << d.error().display();
  ASSERT_EQ(d->hot_ids.size(), 32001u);
  // Draft id 7 plus its offset of 7 is target id 14. The hot list holds the sums and d2t keeps the
  // offsets.
  EXPECT_EQ(d->hot_ids[7], 14u);
  EXPECT_EQ(d->hot_ids.back(), 63999u);
  EXPECT_EQ(d->d2t.at(7), 7);
  ASSERT_TRUE(d->hot_ids_array);
  // The array must be as long as the list, appended id included, or that id could not be scored.
  EXPECT_EQ(d->hot_ids_array->shape(), (std::vector<int32_t>{32001}));
  const auto appended = logs.find("Eagle3Drafter: appended EOS ids to hot_ids");
  ASSERT_EQ(appended.size(), 1u);
  // Id 0 is already a target, so only 63999 counts as appended.
  EXPECT_EQ(*appended[0].field("n_eos_appended"), "1");
}

TEST(Eagle3Drafter, DraftingRunsTheLayerOncePerNewToken) {
  testkit::TempDir tmp;
  const auto verifier = load_verifier(tmp.path() / "v", verifier_recipe());
  auto d = load_drafter(tmp.path() / "d", eagle());
  ASSERT_TRUE(d.ok()) << d.error().display();
  const mlx::Array hidden = zeros({1, 1, 64});
  struct Case {
    size_t n;
    std::optional<uint32_t> seed;
    int32_t runs;
  };
  // A block of n returns n - 1 drafts. A seed is returned as the first of them without a layer
  // run, so n = 5 takes 3 runs with a seed, and n = 3 takes 2 without one.
  for (const Case& c : {Case{2, 9, 0}, Case{5, 9, 3}, Case{3, std::nullopt, 2}}) {
    // Starts from an empty cache, so that its length afterwards equals the number of layer runs in
    // this draft alone.
    ASSERT_TRUE(d->reset_cache(64).ok());
    auto drafts = d->draft_block(*verifier, 4, hidden, c.seed, c.n);
    ASSERT_TRUE(drafts.ok()) << drafts.error().display();
    ASSERT_EQ(drafts->size(), c.n - 1);
    if (c.seed) {
      EXPECT_EQ(drafts->front(), *c.seed);
    }
    EXPECT_EQ(d->cache_len(), c.runs) << "n=" << c.n;
  }
  // Without a seed the first run is fed the last token.
  ASSERT_TRUE(d->reset_cache(64).ok());
  const std::vector<uint32_t> drafted = d->draft_block(*verifier, 4, hidden, std::nullopt, 2).value();
  // The hand-made run below must see the same empty cache as the draft it is compared with.
  ASSERT_TRUE(d->reset_cache(64).ok());
  const uint32_t last = 4;
  const mlx::Array out =
      d->first_layer(verifier->embed_tokens_raw(std::span(&last, 1), kCpu).value(), hidden).value();
  EXPECT_EQ(drafted, std::vector<uint32_t>{d->greedy_target_token(out).value()});

  // The offset table maps an arg-max it covers and leaves the others alone.
  d->d2t.clear();
  const uint32_t raw = d->greedy_target_token(out).value();
  // The table ends exactly at the arg-max, so the lookup reads its last entry. An offset of 120
  // gives a result no unmapped token of this vocabulary could have.
  d->d2t.assign(raw + 1, 0);
  d->d2t[raw] = 120;
  EXPECT_EQ(d->greedy_target_token(out).value(), raw + 120);
  // One entry shorter, the table ends just before the arg-max, which must then come back
  // unchanged.
  d->d2t.resize(raw);
  EXPECT_EQ(d->greedy_target_token(out).value(), raw);
  d->d2t.clear();

  // A re-seed with nothing accepted cuts the round's entries and feeds the correction alone.
  ASSERT_TRUE(d->reset_cache(64).ok());
  // Four without a seed means three drafts and three cache entries, which the re-seed below has to
  // remove.
  const std::vector<uint32_t> round = d->draft_block(*verifier, 4, hidden, std::nullopt, 4).value();
  EXPECT_EQ(d->cache_len(), 3);
  auto reseeded = d->accept_and_reseed(*verifier, 0, round, 6, zeros({1, 4, 128}), 0);
  ASSERT_TRUE(reseeded.ok()) << reseeded.error().display();
  EXPECT_EQ(d->cache_len(), 1);
  EXPECT_EQ(reseeded->first.shape(), (std::vector<int32_t>{1, 1, 64}));
  // The cache held 1 entry before this round and two drafts were accepted, so with the correction
  // token it ends at 1 + 2 + 1 = 4.
  reseeded = d->accept_and_reseed(*verifier, 1, round, 6, zeros({1, 4, 128}), 2);
  ASSERT_TRUE(reseeded.ok());
  EXPECT_EQ(d->cache_len(), 4);
}

TEST(Eagle3Drafter, PrefillRunsInChunksOf512) {
  testkit::TempDir tmp;
  const auto verifier = load_verifier(tmp.path() / "v", verifier_recipe());
  auto d = load_drafter(tmp.path() / "d", eagle());
  ASSERT_TRUE(d.ok()) << d.error().display();
  // Room for all 1300 tokens, so the chunks are split by the chunk size and not by the cache.
  ASSERT_TRUE(d->reset_cache(2048).ok());
  std::vector<uint32_t> ids(1300);
  // Wraps at 16 to keep every id inside the verifier's vocabulary.
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<uint32_t>(i % 16);
  common::LogCapture logs;
  auto out = d->prefill_from_verifier_hidden(*verifier, ids, zeros({1, 1300, 128}));
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(d->cache_len(), 1300);
  std::vector<std::string> chunks;
  for (const auto& e : logs.find("eagle3 drafter prefill chunk")) chunks.push_back(*e.field("chunk_n"));
  // 1300 = 512 + 512 + 276: the last chunk is the remainder, not padded to full size.
  EXPECT_EQ(chunks, (std::vector<std::string>{"512", "512", "276"}));
  auto empty = d->prefill_from_verifier_hidden(*verifier, {}, zeros({1, 1, 128}));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "Eagle3Drafter::prefill_from_verifier_hidden: empty token sequence");
}

// Hot rows score every position; the first disagreeing position (the last when all agree) is
// scored over the whole vocabulary, so a token outside the hot list can come from there only.
TEST(Eagle3Drafter, HotRowsWithOneFullVocabularyRecheck) {
  testkit::TempDir tmp;
  const auto verifier = load_verifier(tmp.path() / "v", verifier_recipe());
  const std::vector<uint32_t> input = {3, 9, 1, 12};
  auto caches = make_model_caches(*verifier, kBf16, 64).value();
  const uint32_t layers[1] = {1};
  auto captured = verifier->forward_verify_capture_hot(input, 4, layers, caches.kv, caches.lin_ptr(), kCpu);
  ASSERT_TRUE(captured.ok()) << captured.error().display();
  // Scores of the full head for the same hidden states, 4 positions of 16 tokens, from which the
  // expected targets are worked out independently.
  const std::vector<float> logits =
      host_floats(verifier->logits_from_hidden(captured->final_hidden, kCpu).value());
  ASSERT_EQ(logits.size(), 64u);
  // Arg-max of one row over the allowed ids. The strict comparison keeps the earlier id on a tie.
  auto best_of = [&](size_t row, const std::vector<uint32_t>& allowed) {
    uint32_t best = allowed.front();
    for (uint32_t id : allowed)
      if (logits[row * 16 + id] > logits[row * 16 + best]) best = id;
    return best;
  };
  std::vector<uint32_t> all(16);
  std::iota(all.begin(), all.end(), 0);
  std::vector<uint32_t> full;
  for (size_t i = 0; i < 4; ++i) full.push_back(best_of(i, all));
  // The hot list leaves out the full arg-max of the first position.
  Eagle3Drafter d;
  // Leaves 15 of 16 ids, so position 0 has an answer that hot scoring cannot find.
  for (uint32_t id = 0; id < 16; ++id)
    if (id != full[0]) d.hot_ids.push_back(id);
  std::vector<int32_t> as_i32(d.hot_ids.begin(), d.hot_ids.end());
  d.hot_ids_array =
      mlx::Array::from_bytes(std::span(reinterpret_cast<const uint8_t*>(as_i32.data()), as_i32.size() * 4),
                             {static_cast<int32_t>(as_i32.size())}, mlx::Dtype::I32)
          .value();
  std::vector<uint32_t> hot;
  for (size_t i = 0; i < 4; ++i) hot.push_back(best_of(i, d.hot_ids));
  ASSERT_NE(hot[0], full[0]);

  struct Case {
    const char* name;
    std::vector<uint32_t> drafts, expected;
  };
  // A token that is neither answer for position 0. It is the id after full[0], or the one after
  // that if the first is hot[0]: with full[0] = 15 and hot[0] = 0 it is 1.
  const uint32_t other = (full[0] + 1) % 16 == hot[0] ? (full[0] + 2) % 16 : (full[0] + 1) % 16;
  // Only one row gets the full scoring. In the second case the draft full[0] disagrees with
  // hot[0], the recheck of row 0 yields full[0] and so confirms the draft, and the last row keeps
  // its hot answer.
  const std::vector<Case> cases = {
      {"all agree: the extra token from the whole vocabulary",
       {hot[0], hot[1], hot[2]},
       {hot[0], hot[1], hot[2], full[3]}},
      {"first draft is the full arg-max", {full[0], hot[1], hot[2]}, {full[0], hot[1], hot[2], hot[3]}},
      {"first draft wrong", {other, hot[1], hot[2]}, {full[0], hot[1], hot[2], hot[3]}},
      {"second draft wrong", {hot[0], (hot[1] + 1) % 16, 0}, {hot[0], full[1], hot[2], hot[3]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto targets = hot_row_targets(*verifier, d, captured->final_hidden, c.drafts, kCpu);
    ASSERT_TRUE(targets.ok()) << targets.error().display();
    EXPECT_EQ(*targets, c.expected);
  }
}

// Without a hot vocabulary the loop's output equals the verifier's greedy decoding, with some
// drafts accepted and some not; with one, it still emits exactly the budget.
TEST(Eagle3Drafter, LoopOutputEqualsPlainGreedy) {
  testkit::TempDir tmp;
  const auto verifier = load_verifier(tmp.path() / "v", verifier_recipe());
  auto d = load_drafter(tmp.path() / "d", eagle());
  ASSERT_TRUE(d.ok()) << d.error().display();
  const std::vector<uint32_t> expected = plain_greedy(*verifier, kPrompt, 64);
  ASSERT_EQ(expected.size(), 64u);
  const Tally tally = expect_plain_greedy(
      "eagle3_generate_greedy: done", expected, {1, 3, 8},
      [&](size_t block) { return eagle3_generate_greedy(*verifier, *d, request(kPrompt, 64, block), kCpu); });
  EXPECT_GT(tally.accepted, 0u);
  EXPECT_LT(tally.accepted, tally.drafted);
  for (size_t budget : {0, 1, 2}) {
    auto steps = eagle3_generate_greedy(*verifier, *d, request(kPrompt, budget, 5), kCpu);
    ASSERT_TRUE(steps.ok()) << steps.error().display();
    EXPECT_EQ(ids_of(*steps), std::vector<uint32_t>(expected.begin(), expected.begin() + budget));
  }

  testkit::Eagle3Recipe reduced = eagle();
  reduced.draft_vocab_size = 8;
  // Offsets of zero map draft ids 0 to 7 to themselves. End-of-sequence id 15 is not among them
  // and is appended, which makes 9 hot ids.
  reduced.d2t = {0, 0, 0, 0, 0, 0, 0, 0};
  auto hot = load_drafter(tmp.path() / "hot", reduced, {15});
  ASSERT_TRUE(hot.ok()) << hot.error().display();
  EXPECT_EQ(hot->hot_ids.size(), 9u);
  auto steps = eagle3_generate_greedy(*verifier, *hot, request(kPrompt, 20, 5), kCpu);
  ASSERT_TRUE(steps.ok()) << steps.error().display();
  // Only the count and the first token are checked, because a row scored over the hot list alone
  // can differ from the full arg-max.
  EXPECT_EQ(steps->size(), 20u);
  EXPECT_EQ(steps->front().token_id, expected.front());
}
