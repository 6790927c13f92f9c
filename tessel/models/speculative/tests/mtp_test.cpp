// The Qwen3.5 multi-token-prediction sidecar: what its loader accepts and refuses, what a draft
// adds to its caches, and its loop's output against the verifier's own greedy decoding.

#include "tessel/models/speculative/mtp.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/log.h"
#include "head_fixtures.h"
#include "tessel/mlx/ops.h"
#include "testkit/drafter_folders.h"
#include "testkit/temp_dir.h"

using namespace head_fixture;
using namespace tessel::models::speculative;

namespace {

// Embeds the default verifier recipe, so the head's widths agree with what load_verifier builds
// from verifier_recipe(). The seed concerns the sidecar alone; the verifier keeps its own.
testkit::MtpSidecarRecipe sidecar(uint64_t seed = 7) {
  testkit::MtpSidecarRecipe r;
  r.verifier = verifier_recipe();
  r.seed = seed;
  return r;
}

// Takes the expected width from the same recipe that wrote the folder, so the width check passes
// here. A test of that check has to call MtpDrafter::load itself.
Result<MtpDrafter> load_sidecar(const std::filesystem::path& dir, const testkit::MtpSidecarRecipe& r) {
  testkit::write_mtp_sidecar_folder(dir, r);
  return MtpDrafter::load(dir, r.verifier.shape.hidden_size, kCpu);
}

// Throws when layer i does not exist or its mixer is not attention. The reference points into d,
// which must outlive it.
const qwen3_5_moe::AttnBlock& attention_of(const MtpDrafter& d, size_t i) {
  return std::get<qwen3_5_moe::AttnBlock>(d.head.layers.at(i).mixer);
}

}  // namespace

TEST(MtpSidecar, LoaderAcceptsAndRefuses) {
  testkit::TempDir tmp;
  using Edit = std::function<void(testkit::MtpSidecarRecipe&)>;
  // Each edit starts from a fresh sidecar() that loads unchanged, so the outcome is due to that
  // edit.
  struct Case {
    const char* name;
    Edit edit;
    std::string error;   // empty: loads
    bool warns = false;  // about the family names
  };
  const std::vector<Case> cases = {
      {"plain", [](auto&) {}, ""},
      {"family named by architectures only",
       [](auto& r) { r.config = {{"model_type", nullptr}, {"architectures", {"qwen3_5_mtp"}}}; }, ""},
      {"no family names at all", [](auto& r) { r.config = {{"model_type", nullptr}}; }, "", true},
      {"another family", [](auto& r) { r.config = {{"model_type", "llama"}}; }, "", true},
      {"quantized fc without biases",
       [](auto& r) {
         r.fc_quant = testkit::AffineSettings{4, 32};
         r.fc_biases = false;
       },
       ""},
      {"square plain fc", [](auto& r) { r.fc_columns = 64; },
       "MtpDrafter: plain fc.weight shape [64, 64] != [64, 128]"},
      {"missing text_config",
       [](auto& r) {
         // A null has to come out as an absent key: the loader reports text_config as missing, not
         // as having the wrong type.
         r.config = {{"text_config", nullptr}};
       },
       "MtpDrafter: config.json missing `text_config` \xE2\x80\x94 cannot resolve drafter dims"},
      {"missing head size",
       [](auto& r) {
         r.config = {{"text_config", {{"head_dim", nullptr}}}};
       },
       "MtpDrafter: text_config missing `head_dim`"},
      {"zero head size",
       [](auto& r) {
         // Present but zero gets a message of its own, distinct from the missing key above.
         r.config = {{"text_config", {{"head_dim", 0}}}};
       },
       "MtpDrafter: text_config `head_dim` must be above 0"},
      {"zero block",
       [](auto& r) {
         r.config = {{"block_size", 0}};
       },
       "MtpDrafter: block_size must be above 0"},
      {"gap in the layers",
       [](auto& r) {
         // The highest index sets the layer count, so 0 and 2 mean three layers, and the load
         // stops at the first tensor of layer 1.
         r.layer_indices = {0, 2};
       },
       "MtpLayer: tensor 'layers.1.self_attn.q_proj.weight' not found"},
      {"missing norm", [](auto& r) { r.omit = {"pre_fc_norm_hidden.weight"}; },
       "MtpDrafter: tensor 'pre_fc_norm_hidden.weight' not found"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::MtpSidecarRecipe r = sidecar();
    c.edit(r);
    // Must be in place before the load, since the family warning is logged while loading.
    common::LogCapture logs;
    auto d = load_sidecar(tmp.path() / std::to_string(i++), r);
    if (c.error.empty()) {
      ASSERT_TRUE(d.ok()) << d.error().display();
      EXPECT_EQ(d->caches.size(), d->head.layers.size());
      // Compared with the flag in both directions: a recognised family must stay silent, and an
      // unknown or absent one warns but still loads.
      EXPECT_EQ(logs.contains(common::LogLevel::Warn, "MtpDrafter: expected model_type=qwen3_5_mtp"), c.warns);
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().text(), c.error);
    }
  }
  // A head of another width is the wrong draft model, quantized or not.
  for (bool quantized : {false, true}) {
    testkit::MtpSidecarRecipe r = sidecar();
    if (quantized) r.fc_quant = testkit::AffineSettings{4, 32};
    testkit::write_mtp_sidecar_folder(tmp.path() / "wide", r);
    // The folder is written for a width of 64 and loaded for 32, which is why load_sidecar is
    // bypassed.
    auto d = MtpDrafter::load(tmp.path() / "wide", 32, kCpu);
    ASSERT_FALSE(d.ok());
    // Searches only for the part of the message that both fc variants share.
    EXPECT_NE(d.error().text().find("row dim != verifier hidden_size 32 (wrong draft model?)"),
              std::string::npos)
        << d.error().text();
  }
}

TEST(MtpSidecar, RotarySettingsAndLayerCount) {
  testkit::TempDir tmp;
  testkit::MtpSidecarRecipe r = sidecar();
  r.layer_indices = {0, 1};
  // rope_parameters names only the base: the rotary share comes from text_config.
  r.config = {
      {"text_config", {{"rope_parameters", {{"rope_theta", 5000.0}}}, {"partial_rotary_factor", 0.5}}}};
  auto d = load_sidecar(tmp.path() / "a", r);
  ASSERT_TRUE(d.ok()) << d.error().display();
  EXPECT_EQ(d->head.layers.size(), 2u);
  // Half of a head size of 16.
  EXPECT_EQ(attention_of(*d, 1).rope_dims, 8);
  EXPECT_FLOAT_EQ(attention_of(*d, 1).rope_base, 5000.0f);
  // The recipe sets no block size here, so 3 is the default.
  EXPECT_EQ(d->block_size, 3u);

  // Both places name a share now, and the one in rope_parameters wins: 16 * 0.25 = 4, not 16 * 0.5
  // = 8.
  r.config = {{"text_config",
               {{"rope_parameters", {{"partial_rotary_factor", 0.25}}}, {"partial_rotary_factor", 0.5}}}};
  d = load_sidecar(tmp.path() / "b", r);
  ASSERT_TRUE(d.ok()) << d.error().display();
  EXPECT_EQ(attention_of(*d, 0).rope_dims, 4);

  struct Case {
    std::vector<std::string> names;
    size_t count;
  };
  // The count is the highest readable index plus one, and at least 1. Gaps are counted (0 and 2
  // give 3), a leading plus is read as part of the number, and nothing need follow the index.
  // Names with a negative, empty or non-numeric index are ignored.
  const std::vector<Case> cases = {
      {{"fc.weight", "norm.weight"}, 1},
      {{"layers.0.a", "layers.2.b.c"}, 3},
      {{"layers.+4.x"}, 5},
      {{"layers.x.y", "layers.-1.z", "layers.+.q", "layers."}, 1},
      {{"layers.7"}, 8},
  };
  for (const Case& c : cases) EXPECT_EQ(mtp_layer_count(c.names), c.count);
}

TEST(MtpSidecar, DraftsAtLeastOneTokenAndFillsItsCaches) {
  testkit::TempDir tmp;
  const auto verifier = load_verifier(tmp.path() / "v", verifier_recipe());
  testkit::MtpSidecarRecipe r = sidecar();
  r.layer_indices = {0, 1};
  auto d = load_sidecar(tmp.path() / "d", r);
  ASSERT_TRUE(d.ok()) << d.error().display();
  auto hidden = mlx::ops::arith::zeros({1, 1, 64}, mlx::Dtype::F32, kCpu);
  ASSERT_TRUE(hidden.ok());
  size_t entries = 0;
  // A request for n yields n - 1 drafts but never fewer than one, so 1 and 2 both give a single
  // draft and 5 gives four.
  for (auto [n, drafted] : {std::pair{1, 1}, std::pair{2, 1}, std::pair{3, 2}, std::pair{5, 4}}) {
    auto drafts = d->draft_n(*verifier, 3, *hidden, static_cast<size_t>(n), 10);
    ASSERT_TRUE(drafts.ok()) << drafts.error().display();
    EXPECT_EQ(drafts->size(), static_cast<size_t>(drafted)) << "n=" << n;
    for (uint32_t t : *drafts) EXPECT_LT(t, 16u);
    // Accumulates over the calls because draft_n does not clear the caches: each draft adds one
    // entry to every layer, and the offsets run 1, 2, 4, 8.
    entries += static_cast<size_t>(drafted);
    for (const auto& cache : d->caches) EXPECT_EQ(cache.offset(), static_cast<int32_t>(entries));
  }
  ASSERT_TRUE(d->reset_caches().ok());
  EXPECT_EQ(d->caches.at(0).offset(), 0);
}

// The sidecar's output equals the verifier's greedy decoding for every block size, rounds with
// partial acceptance among them.
TEST(MtpSidecar, LoopOutputEqualsPlainGreedy) {
  testkit::TempDir tmp;
  const auto verifier = load_verifier(tmp.path() / "v", verifier_recipe());
  testkit::MtpSidecarRecipe r = sidecar();
  // Lies between the block sizes requested below, so the runs ask for both less and more than the
  // folder's own setting.
  r.block_size = 5;
  auto d = load_sidecar(tmp.path() / "d", r);
  ASSERT_TRUE(d.ok()) << d.error().display();
  const std::vector<uint32_t> expected = plain_greedy(*verifier, kPrompt, 64);
  ASSERT_EQ(expected.size(), 64u);
  // All three runs share one drafter, so whatever a run leaves in its caches must not change the
  // next run's output.
  const Tally tally = expect_plain_greedy(
      "mtp_generate_greedy: done", expected, {1, 3, 8},
      [&](size_t block) { return mtp_generate_greedy(*verifier, *d, request(kPrompt, 64, block), kCpu); });
  // Together these two show that some drafts were accepted and some refused. Without both, equal
  // output would say nothing about one of the two paths.
  EXPECT_GT(tally.accepted, 0u);
  EXPECT_LT(tally.accepted, tally.drafted);
}

TEST(MtpSidecar, LoopEdgeCases) {
  testkit::TempDir tmp;
  const auto verifier = load_verifier(tmp.path() / "v", verifier_recipe());
  auto d = load_sidecar(tmp.path() / "d", sidecar());
  ASSERT_TRUE(d.ok()) << d.error().display();
  const std::vector<uint32_t> expected = plain_greedy(*verifier, kPrompt, 12);

  // A one-token prompt is refused, whereas the zero budget below succeeds with no steps.
  auto one = mtp_generate_greedy(*verifier, *d, request(std::span(kPrompt).first(1), 4, 3), kCpu);
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().text(), "mtp_generate_greedy: prompt must have >=2 tokens");

  auto none = mtp_generate_greedy(*verifier, *d, request(kPrompt, 0, 3), kCpu);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // An end-of-sequence id ends the generation right after it is emitted.
  const uint32_t eos[1] = {expected.at(4)};
  DrafterRequest stop = request(kPrompt, 12, 3);
  stop.base.eos_ids = eos;
  auto stopped = mtp_generate_greedy(*verifier, *d, stop, kCpu);
  ASSERT_TRUE(stopped.ok());
  // With only 16 ids in the vocabulary, the token at index 4 may already occur earlier. The run
  // must end at its first occurrence: if that were index 2, three tokens would be expected.
  const size_t first_eos =
      static_cast<size_t>(std::find(expected.begin(), expected.end(), eos[0]) - expected.begin());
  EXPECT_EQ(ids_of(*stopped), std::vector<uint32_t>(expected.begin(), expected.begin() + first_eos + 1));

  // A cancelled generation stops before its first round.
  std::atomic<bool> cancel{true};
  DrafterRequest cancelled = request(kPrompt, 12, 3);
  cancelled.base.cancel = &cancel;
  auto few = mtp_generate_greedy(*verifier, *d, cancelled, kCpu);
  ASSERT_TRUE(few.ok());
  // The flag is set before the call, yet one token still comes out, because it is emitted ahead of
  // the first round. Cancelling gives a short successful result, not an error.
  EXPECT_EQ(ids_of(*few), std::vector<uint32_t>(expected.begin(), expected.begin() + 1));
}
