// The forwards that capture layer outputs for the draft heads, and the hot-vocabulary head: the
// captured rows against one-layer captures and one-call forwards, the order of the refusals, the
// chunking of long prompts, and the hot head against the full head's columns.

#include <gtest/gtest.h>

#include "common/log.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/arch/loader.h"
#include "tessel/models/qwen3_5_moe/loader.h"
#include "tessel/models/test_support/logit_checks.h"
#include "tessel/models/text_generation/generate.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"

#include "hybrid_fixture.h"

namespace {

using namespace tessel;
using namespace tessel::models;
using namespace tessel::models::qwen3_5_moe;
using logit_checks::expect_close;
using logit_checks::host_floats;

constexpr auto kCpu = mlx::Device::Cpu;
// Must equal the fixture's hidden size: the tests cut captured rows into slots of this width.
constexpr int32_t kHidden = 64;
// Five ids, all below the vocabulary of 320. The refusal texts (seq=5) and the expected cache
// offsets depend on this count.
const std::vector<uint32_t> kIds = {5, 17, 300, 42, 9};

using qwen3_5_fixture::Caches;

testkit::ModelFolderRecipe recipe() { return qwen3_5_fixture::hybrid_recipe(9); }

// The name becomes a subfolder, so one test can write several models into the same temporary
// directory.
Qwen3_5MoeText load(const testkit::TempDir& tmp, const std::string& name, const testkit::ModelFolderRecipe& r) {
  auto model = load_from_path(testkit::write_model_folder(tmp.path() / name, r).dir);
  EXPECT_TRUE(model.ok()) << model.error().display();
  return std::move(model).value();
}

// Cuts count columns starting at first out of each row of a flat row-major matrix. With width 128,
// first 64 and count 64 it returns the second half of each row, joined in row order.
std::vector<float> columns(const std::vector<float>& rows, size_t width, size_t first, size_t count) {
  std::vector<float> out;
  for (size_t r = 0; r < rows.size() / width; ++r) {
    out.insert(out.end(), rows.begin() + r * width + first, rows.begin() + r * width + first + count);
  }
  return out;
}

// Uses fresh caches on each call, so each capture starts at position 0 and results can be compared
// with one another.
VerifyCapture capture(const Qwen3_5MoeText& m, std::span<const uint32_t> ids, size_t k, std::vector<uint32_t> layers) {
  Caches c(m.layers.size());
  auto out = m.forward_verify_capture(ids, k, layers, c.kv, &c.lin, kCpu);
  EXPECT_TRUE(out.ok()) << out.error().display();
  return std::move(out).value();
}

// Each requested layer's rows sit in request order, a repeated layer twice; the logits are the
// last-k forward's, and the hot variant's states are the final norm of the last layer's output.
TEST(Qwen3_5MoeCapture, CapturedRowsFollowTheRequestedLayers) {
  testkit::TempDir tmp;
  const auto model = load(tmp, "m", recipe());
  // k = 5 keeps the whole prompt; k = 2 keeps only its tail, so a wrong first row would show.
  for (size_t k : {5u, 2u}) {
    SCOPED_TRACE("k=" + std::to_string(k));
    std::vector<std::vector<float>> single;
    // One capture per layer is the reference: single[i] holds the rows of layer i alone.
    for (uint32_t layer = 0; layer < 4; ++layer) single.push_back(host_floats(capture(model, kIds, k, {layer}).captured));
    // The lists cover descending order, a repeated layer, and three layers in mixed order, so
    // output sorted by layer or stripped of duplicates would fail.
    for (const std::vector<uint32_t>& layers : {std::vector<uint32_t>{2, 0}, {3, 3}, {1, 3, 0}}) {
      const VerifyCapture got = capture(model, kIds, k, layers);
      const int32_t width = static_cast<int32_t>(layers.size()) * kHidden;
      ASSERT_EQ(got.captured.shape(), (std::vector<int32_t>{1, static_cast<int32_t>(k), width}));
      const auto rows = host_floats(got.captured);
      for (size_t j = 0; j < layers.size(); ++j) {
        // Slot j starts at column j * 64: for {1, 3, 0}, columns 64 to 127 must be layer 3.
        // Equality is exact because capturing more layers must not change the computation.
        EXPECT_EQ(columns(rows, width, j * kHidden, kHidden), single[layers[j]]) << "slot " << j;
      }
    }
    // The requested layer does not affect the logits, which come from the last layer in any case.
    const VerifyCapture full = capture(model, kIds, k, {3});
    Caches plain(4);
    auto last_k = model.forward_arr_last_k(kIds, k, plain.kv, &plain.lin, kCpu);
    ASSERT_TRUE(last_k.ok());
    EXPECT_EQ(host_floats(full.logits), host_floats(*last_k));

    Caches hot_caches(4);
    // This variant returns normalized states in final_hidden in place of logits.
    auto hot = model.forward_verify_capture_hot(kIds, k, std::vector<uint32_t>{3}, hot_caches.kv, &hot_caches.lin, kCpu);
    ASSERT_TRUE(hot.ok());
    EXPECT_EQ(host_floats(hot->captured), single[3]);
    // Layer 3 is the last layer, so its raw captured rows put through the final norm must give
    // final_hidden.
    expect_close(host_floats(hot->final_hidden), host_floats(*model.apply_final_norm(hot->captured, kCpu)), 1e-6f);
    // Closes the loop: scoring the hot variant's states with the full head gives the ordinary
    // variant's logits.
    expect_close(host_floats(*model.logits_from_hidden(hot->final_hidden, kCpu)), host_floats(full.logits), 1e-5f);
  }
}

// k and an empty layer list are refused before any layer runs; a layer id past the model is
// refused after the pass, the caches already advanced. The hot variant names itself.
TEST(Qwen3_5MoeCapture, RefusalsAndWhenTheyHappen) {
  testkit::TempDir tmp;
  const auto model = load(tmp, "m", recipe());
  struct Case {
    size_t k;
    std::vector<uint32_t> layers;
    const char* error;  // after the caller's name
    // The cache offset expected after the refusal: 0 if no layer ran, 5 if all five ids went
    // through.
    int32_t offset_after;
  };
  // Zero and 6 lie just outside the valid range of k for five ids, and layer 4 is one past the
  // last layer. Layer 1 in the last case is valid, so one bad id is enough for a refusal.
  const std::vector<Case> cases = {
      {0, {1}, ": k=0 out of range for seq=5", 0},
      {6, {1}, ": k=6 out of range for seq=5", 0},
      {2, {}, ": capture_layer_ids empty", 0},
      {2, {1, 4}, ": capture layer 4 out of range (num_hidden_layers=4)", 5},
  };
  for (const char* word : {"forward_verify_capture", "forward_verify_capture_hot"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(word) + c.error);
      // New caches per case, so an offset left by the previous case cannot hide or fake an
      // advance.
      Caches caches(4);
      const bool hot = std::string(word) == "forward_verify_capture_hot";
      const auto error = hot ? model.forward_verify_capture_hot(kIds, c.k, c.layers, caches.kv, &caches.lin, kCpu).error()
                             : model.forward_verify_capture(kIds, c.k, c.layers, caches.kv, &caches.lin, kCpu).error();
      EXPECT_EQ(error.display(), "model: " + std::string(word) + c.error);
      // Layer 1 is a full-attention layer in this fixture, so its KV cache shows whether the pass
      // ran; a linear-attention layer's would stay empty.
      EXPECT_EQ(caches.kv[1].offset(), c.offset_after);
    }
  }
  Caches caches(4);
  EXPECT_EQ(model.forward_verify_capture_chunked({}, std::vector<uint32_t>{1}, caches.kv, &caches.lin, kCpu)
                .error()
                .display(),
            "model: forward_verify_capture_chunked: empty prompt");
  EXPECT_EQ(model.forward_verify_capture_chunked(kIds, {}, caches.kv, &caches.lin, kCpu).error().display(),
            "model: forward_verify_capture_chunked: capture_layer_ids empty");
  // Five ids fit in one chunk, which is also the last, so the message carries the name of the
  // function that runs the last chunk.
  EXPECT_EQ(model.forward_verify_capture_chunked(kIds, std::vector<uint32_t>{7}, caches.kv, &caches.lin, kCpu)
                .error()
                .display(),
            "model: forward_chunk_capture_last_logit: capture layer 7 out of range");
  // 1030 ids need a chunk of 1024 before the last one, so the refusal now comes from the function
  // for earlier chunks, whose text also gives the layer count.
  std::vector<uint32_t> long_prompt(1030, 3);
  Caches more(4);
  EXPECT_EQ(model.forward_verify_capture_chunked(long_prompt, std::vector<uint32_t>{7}, more.kv, &more.lin, kCpu)
                .error()
                .display(),
            "model: forward_hidden_states_multi: capture layer 7 out of range (num_hidden_layers=4)");
}

// A long prompt runs in chunks of 1024 ids and captures what one call over the whole prompt
// captures, with the same last logits.
TEST(Qwen3_5MoeCapture, ChunkedCaptureEqualsOneCall) {
  // The chunk boundaries are checked through log events, so the minimum level must let debug
  // events through.
  common::set_min_log_level(common::LogLevel::Debug);
  testkit::TempDir tmp;
  const auto model = load(tmp, "m", recipe());
  struct Case {
    size_t length;
    std::vector<size_t> chunk_lengths;
  };
  // 2500 splits into 1024 + 1024 + 452. Exactly 1024 must give one chunk with no empty one after
  // it, and 1025 must leave a last chunk of a single id.
  for (const Case& c : {Case{2500, {1024, 1024, 452}}, Case{1024, {1024}}, Case{1025, {1024, 1}}}) {
    SCOPED_TRACE(c.length);
    std::vector<uint32_t> ids(c.length);
    // Gives 7, 38, 69 and so on, below 300 and so inside the vocabulary. As 31 and 300 share no
    // factor, the pattern repeats only after 300 ids, which makes misplaced rows visible.
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<uint32_t>((i * 31 + 7) % 300);
    const std::vector<uint32_t> layers = {1, 3};
    // Passing the full length as k keeps the rows and logits of each position, to compare with the
    // joined chunks.
    const VerifyCapture one = capture(model, ids, ids.size(), layers);

    Caches caches(4);
    // Created after the one-call reference, so it holds events of the chunked call alone.
    common::LogCapture logs;
    auto chunked = model.forward_verify_capture_chunked(ids, layers, caches.kv, &caches.lin, kCpu);
    ASSERT_TRUE(chunked.ok()) << chunked.error().display();
    const auto events = logs.find("eagle3 prefill chunk");
    ASSERT_EQ(events.size(), c.chunk_lengths.size());
    // Tracks where each chunk should start: 0, 1024 and 2048 for the longest prompt.
    size_t pos = 0;
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(*events[i].field("pos"), std::to_string(pos));
      EXPECT_EQ(*events[i].field("chunk_n"), std::to_string(c.chunk_lengths[i]));
      // The flag must be true on the final chunk alone, including when that is the only chunk.
      EXPECT_EQ(*events[i].field("is_last"), i + 1 == events.size() ? "true" : "false");
      pos += c.chunk_lengths[i];
    }
    // Layer 3 is a full-attention layer too; its offset must count the ids of all chunks, not just
    // the last.
    EXPECT_EQ(caches.kv[3].offset(), static_cast<int32_t>(c.length));
    ASSERT_EQ(chunked->captured.shape(), (std::vector<int32_t>{1, static_cast<int32_t>(c.length), 2 * kHidden}));
    // The captured rows cover the whole prompt, but logits are returned for the last position
    // only.
    ASSERT_EQ(chunked->logits.shape(), (std::vector<int32_t>{1, 1, 320}));
    // Chunking changes the shapes of the products and so the rounding, hence a tolerance where
    // other tests here ask for equality.
    expect_close(host_floats(chunked->captured), host_floats(one.captured), 2e-3f);
    const auto all_logits = host_floats(one.logits);
    // The last 320 values of the flat one-call logits are the row of the last position.
    expect_close(host_floats(chunked->logits), std::vector<float>(all_logits.end() - 320, all_logits.end()), 2e-3f);
  }
}

// The hot head scores exactly the full head's columns at the hot ids, whatever the head's
// format; it is cut once, and a later call with another list is refused with both counts.
TEST(Qwen3_5MoeCapture, HotHeadEqualsTheFullHeadsColumns) {
  testkit::TempDir tmp;
  struct Case {
    const char* name;
    std::optional<testkit::AffineSettings> quant;
    bool tied;
  };
  // In the tied case there is no separate lm_head, so the full scores come from the embedding
  // table and the hot head must match that.
  const std::vector<Case> cases = {{"dense", std::nullopt, false},
                                   {"quantized", testkit::AffineSettings{4, 32}, false},
                                   {"tied quantized", testkit::AffineSettings{8, 32}, true}};
  // Deliberately unsorted, with the first and last ids of the vocabulary (0 and 319), so the
  // columns must follow the list's order.
  const std::vector<uint32_t> hot = {7, 300, 0, 42, 319};
  // Five ids of four bytes each, viewed as raw bytes to build a U32 array of shape [5].
  const mlx::Array hot_ids = *mlx::Array::from_bytes(
      std::span(reinterpret_cast<const uint8_t*>(hot.data()), hot.size() * 4), {5}, mlx::Dtype::U32);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = recipe();
    r.dtype = testkit::WeightDtype::BF16;
    r.quant = c.quant;
    r.tie_word_embeddings = c.tied;
    const auto model = load(tmp, c.name, r);
    Caches caches(4);
    // Only final_hidden is used below, so the captured layer does not matter; k = 3 gives three
    // rows to score.
    auto states = model.forward_verify_capture_hot(kIds, 3, std::vector<uint32_t>{0}, caches.kv, &caches.lin, kCpu);
    ASSERT_TRUE(states.ok());
    const auto full = host_floats(*model.logits_from_hidden(states->final_hidden, kCpu));
    auto scores = model.hot_logits_from_final_hidden(states->final_hidden, hot_ids, kCpu);
    ASSERT_TRUE(scores.ok()) << scores.error().display();
    ASSERT_EQ(scores->shape(), (std::vector<int32_t>{1, 3, 5}));
    const auto got = host_floats(*scores);
    for (size_t row = 0; row < 3; ++row) {
      // For row 1 and j = 1, got[6] must equal full[620], the score of id 300. Exact equality
      // holds the hot head to the full head's own rows and format.
      for (size_t j = 0; j < hot.size(); ++j) EXPECT_EQ(got[row * 5 + j], full[row * 320 + hot[j]]) << row << "," << j;
    }
    // The first successful call leaves the cut head in the model, where later calls find it.
    ASSERT_TRUE(model.cached_hot_head->head.has_value());
    // The cut head keeps the format of the head it came from and is not expanded to dense.
    EXPECT_EQ(model.cached_hot_head->head->head.is_quantized(), c.quant.has_value());

    // The same ids as I32 are the same list; another list is refused.
    const std::vector<int32_t> same(hot.begin(), hot.end());
    const mlx::Array same_ids = *mlx::Array::from_bytes(
        std::span(reinterpret_cast<const uint8_t*>(same.data()), same.size() * 4), {5}, mlx::Dtype::I32);
    EXPECT_TRUE(model.hot_logits_from_final_hidden(states->final_hidden, same_ids, kCpu).ok());
    // Eight bytes are the first two ids, 7 and 300. Even a prefix of the built list counts as a
    // different list.
    const mlx::Array other = *mlx::Array::from_bytes(
        std::span(reinterpret_cast<const uint8_t*>(hot.data()), 8), {2}, mlx::Dtype::U32);
    EXPECT_EQ(model.hot_logits_from_final_hidden(states->final_hidden, other, kCpu).error().display(),
              "model: hot_logits_from_final_hidden: the hot head was built for 5 ids; this call passes a different "
              "list of 2 ids");
  }
}

// Both refusals come before any scoring: first an id outside the vocabulary, then a head in the
// Paro format, from which no rows are cut.
TEST(Qwen3_5MoeCapture, HotHeadRefusesBadIdsAndARotatedHead) {
  testkit::TempDir tmp;
  auto model = load(tmp, "m", recipe());
  // Zeros are enough, as neither call gets as far as using the states.
  const mlx::Array hidden = *mlx::ops::arith::zeros({1, 1, kHidden}, mlx::Dtype::F32, kCpu);
  // Valid ids run from 0 to 319, so 320 is the smallest one to refuse.
  const uint32_t outside = 320;
  const mlx::Array bad = *mlx::Array::from_bytes(std::span(reinterpret_cast<const uint8_t*>(&outside), 4), {1},
                                                 mlx::Dtype::U32);
  EXPECT_EQ(model.hot_logits_from_final_hidden(hidden, bad, kCpu).error().display(),
            "model: hot_logits_from_final_hidden: hot id 320 outside the vocabulary of 320");
  EXPECT_FALSE(model.cached_hot_head->head.has_value()) << "a refused call builds nothing";

  auto r = recipe();
  r.paro = testkit::ParoSettings{};
  r.dtype = testkit::WeightDtype::F16;
  r.qwen3_5.num_experts = 0;
  auto paro = load_from_path_paro(testkit::write_model_folder(tmp.path() / "paro", r).dir);
  ASSERT_TRUE(paro.ok()) << paro.error().display();
  const auto& attn = std::get<AttnBlock>(paro->layers[1].mixer);
  ASSERT_TRUE(std::holds_alternative<Linear::Paro>(attn.o_proj.kind));
  // The test makes a Paro head by hand, from a copy of layer 1's output projection. The copy
  // leaves the layer with its own linear; the matrix need not fit the vocabulary, since the call
  // is refused on the format.
  paro->lm_head = attn.o_proj.try_clone().value();
  // A valid id, so the refusal can only be about the head.
  const uint32_t id = 3;
  const mlx::Array one = *mlx::Array::from_bytes(std::span(reinterpret_cast<const uint8_t*>(&id), 4), {1},
                                                 mlx::Dtype::U32);
  EXPECT_EQ(paro->hot_logits_from_final_hidden(hidden, one, kCpu).error().display(),
            "model: hot_logits_from_final_hidden: Paro lm_head not supported for restricted-vocab hot-path (not "
            "expected in practice)");
}

// Through the architecture: the capture forwards and the hot head of the hybrid, refused for
// every other family.
TEST(Qwen3_5MoeCapture, ServedThroughTheArchitectureOnly) {
  testkit::TempDir tmp;
  const auto folder = testkit::write_model_folder(tmp.path() / "hybrid", recipe());
  auto hybrid = arch::load_model(folder.dir, false);
  ASSERT_TRUE(hybrid.ok()) << hybrid.error().display();
  Caches caches(4);
  const std::vector<uint32_t> layers = {0};
  // k = 2 keeps the last two of five positions, hence the shape [1, 2, 64] below.
  auto got = hybrid->forward_verify_capture(kIds, 2, layers, caches.kv, &caches.lin, kCpu);
  ASSERT_TRUE(got.ok()) << got.error().display();
  EXPECT_EQ(got->captured.shape(), (std::vector<int32_t>{1, 2, kHidden}));
  Caches chunk_caches(4);
  // The chunked form takes no k and returns the rows of all five ids. It gets its own caches
  // because the first call has already advanced the others.
  auto chunked = hybrid->forward_verify_capture_chunked(kIds, layers, chunk_caches.kv, &chunk_caches.lin, kCpu);
  ASSERT_TRUE(chunked.ok());
  EXPECT_EQ(chunked->captured.shape(), (std::vector<int32_t>{1, 5, kHidden}));

  testkit::ModelFolderRecipe qwen3;
  qwen3.family = testkit::ModelFamily::Qwen3;
  auto other = arch::load_model(testkit::write_model_folder(tmp.path() / "qwen3", qwen3).dir, false);
  ASSERT_TRUE(other.ok());
  Caches other_caches(2);
  // The family check must answer before anything else, so passing no linear-attention caches is
  // fine here.
  EXPECT_EQ(other->forward_verify_capture(kIds, 2, layers, other_caches.kv, nullptr, kCpu).error().display(),
            "model: forward_verify_capture: Qwen3.5MoE only (DFlash)");
  // The hybrid's logits fill both array arguments; their shapes do not matter, because the family
  // is refused first.
  EXPECT_EQ(other->hot_logits_from_final_hidden(got->logits, got->logits, kCpu).error().display(),
            "model: hot_logits_from_final_hidden: Qwen3.5MoE only");
}

}  // namespace
