// The tier behind a real family: a tiny random-weight Qwen3 whose prompt the RAM cache evicts is
// spilled, found on disk after the RAM copy is gone, and the block read back serves as the
// prompt's prefix: only the rest is prefilled, and it continues the prompt as the prefill did.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "block_test_util.h"
#include "common/log.h"
#include "tessel/kv-ssd/attach.h"
#include "tessel/kv-ssd/hydrate.h"
#include "tessel/kv-ssd/spill.h"
#include "tessel/kv-ssd/ssd_index.h"
#include "tessel/models/arch/loader.h"
#include "tessel/models/prefix_index/block_hashes.h"
#include "tessel/models/qwen3/generate.h"
#include "tessel/models/qwen3/model.h"
#include "tessel/models/ssd_tier/ssd_tier.h"
#include "tessel/models/text_generation/generate.h"
#include "tessel/models/text_generation/snapshot.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"
#include "tier_generation.h"
#include "tier_home.h"

namespace {

namespace fs = std::filesystem;
namespace kq = tessel::kv_quant;
namespace models = tessel::models;
using tessel::mlx::Device;
using QK = kq::KvQuant::Kind;

// Waits (at most a minute: this is synchronisation, not a speed check) for the condition.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

using ssdtest::generate;
using ssdtest::GenRun;
using ssdtest::prompt_of;

// The logits row [vocab] of the last position of a forward's output.
std::vector<float> last_row(const tessel::mlx::Array& logits, size_t vocab) {
  const std::vector<float> all = std::move(kq::array_to_f32_vec(logits, Device::Cpu)).value();
  return {all.end() - static_cast<ptrdiff_t>(vocab), all.end()};
}

uint32_t argmax(const std::vector<float>& row) {
  return static_cast<uint32_t>(std::max_element(row.begin(), row.end()) - row.begin());
}

float log_softmax_at(const std::vector<float>& row, uint32_t id) {
  const float top = *std::max_element(row.begin(), row.end());
  double sum = 0;
  for (float x : row) sum += std::exp(static_cast<double>(x - top));
  return static_cast<float>(row[id] - top - std::log(sum));
}

// A random-weight Qwen3 of `layers` layers of two KV heads of 64 written into dir, loaded.
tessel::Result<models::arch::Architecture> tiny_qwen3(const fs::path& dir, uint32_t layers) {
  ssdtest::write_two_heads_of_64(dir, testkit::ModelFamily::Qwen3, layers);
  return models::arch::load_model(dir, false);
}

// Whether the tier's index holds the block of the prompt's longest block-aligned prefix.
bool block_indexed(const std::string& id, const std::vector<uint32_t>& prompt, const kq::KvQuant& quant,
                   uint64_t layout) {
  const auto hashes = models::chained_block_hashes_seeded(prompt, tessel::kv_ssd::block_hash_seed(quant, layout));
  auto index = tessel::kv_ssd::SsdKvIndex::open(id);
  if (!index.ok() || hashes.empty()) return false;
  auto row = index.value().get(tessel::kv_ssd::hash_text(hashes.back()), layout);
  return row.ok() && row.value().has_value();
}

// Eleven layers of two KV heads of 64, so that the run's cache type reaches layer 2 (the first
// two and the last eight keep k8v8) and its codec groups tile the rows.
TEST(SsdTierQwen3, ASpilledPromptHydratesAndContinuesAsItsPrefill) {
  (void)ssdtest::tier_home();
  testkit::TempDir tmp("ssd-qwen3");
  const fs::path dir = tmp.path() / "qwen3";
  auto loaded = tiny_qwen3(dir, 11);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  const models::arch::Architecture& model = loaded.value();
  const size_t vocab = testkit::ModelShape{}.vocab_size;

  // The logits are bf16, and the prefix comes back decoded from the codes of the k8v8 layers (all
  // but layer 2 in both runs): a log-probability may move by one bf16 step (2^-7 relative) of the
  // logits it is taken from (the token's and the row's largest), the greedy tokens stay. Layer 2's
  // k8v4 values are coarser still. Without a seeded mirror the rest of the prompt would be encoded
  // too, and move further.
  struct Case {
    QK kind;
    float relative;
  };
  for (const Case& c : {Case{QK::None, 1.0f / 128}, Case{QK::K8V4, 1.0f / 32}}) {
    const kq::KvQuant quant(c.kind);
    SCOPED_TRACE(quant.fmt());
    const std::string id = "tiny-qwen3-" + quant.fmt();
    models::attach_at_load("Qwen3ForCausalLM", id, quant, 11, 2, 64, Device::Cpu,
                           {models::model_identity_key(models::weights_signature(dir)), 4096});
    const std::vector<uint32_t> a = prompt_of(3, 600), b = prompt_of(11, 600);
    const GenRun cold = generate(model, a, quant);
    EXPECT_FALSE(cold.hydrated);
    ASSERT_FALSE(cold.top.empty());
    (void)generate(model, b, quant);  // one RAM slot: A is evicted and spilled
    const uint64_t layout = tessel::kv_ssd::layout_key("Qwen3ForCausalLM", 11, 2, 64, quant);
    ASSERT_TRUE(eventually([&] { return block_indexed(id, a, quant, layout); }));
    const GenRun warm = generate(model, a, quant);
    EXPECT_TRUE(warm.hydrated);
    EXPECT_TRUE(warm.prefix_served) << "the block read back must spare the prefill of its 512 tokens";
    EXPECT_EQ(warm.ids, cold.ids);
    ASSERT_EQ(warm.top.size(), cold.top.size());
    for (size_t i = 0; i < cold.top.size(); ++i) EXPECT_EQ(warm.top[i].first, cold.top[i].first) << i;

    // The block itself continues the prompt: its first 512 tokens, read back, then the rest of
    // the prompt and greedy decode on the rebuilt caches.
    auto hydrator = std::move(tessel::kv_ssd::SsdHydrator::open(id, quant, layout, Device::Cpu)).value();
    auto hit = hydrator.lookup_seeded(a);
    ASSERT_TRUE(hit.ok()) << hit.error().display();
    ASSERT_TRUE(hit.value());
    ASSERT_EQ(hit.value()->tokens.size(), 512u);
    std::vector<kq::KvCache> caches = std::move(hit.value()->caches);
    for (const kq::KvCache& cache : caches) EXPECT_EQ(cache.offset(), 512);
    const std::vector<uint32_t> tail(a.begin() + 512, a.end());
    const models::qwen3::Qwen3Text* text = model.model_if<models::qwen3::Qwen3Text>();
    ASSERT_NE(text, nullptr);
    // As the served run takes the rest of its prompt: the layers whose type keeps no decode
    // mirror attend over their stores decoded once into one, which goes when the prompt ends.
    for (kq::KvCache& cache : caches) ASSERT_TRUE(cache.begin_block_tail(Device::Cpu).ok());
    auto logits = text->forward_seq_with_cache(tail, &caches, Device::Cpu);
    ASSERT_TRUE(logits.ok()) << logits.error().display();
    ASSERT_TRUE(logits.value().eval().ok());
    for (kq::KvCache& cache : caches) ASSERT_TRUE(cache.end_block_tail(Device::Cpu).ok());
    std::vector<float> row = last_row(logits.value(), vocab);
    std::vector<uint32_t> ids = {argmax(row)};
    const float top_logit = *std::max_element(row.begin(), row.end());
    for (const auto& [token, logprob] : cold.top) {
      const float scale = std::fabs(row[token]) + std::fabs(top_logit);
      EXPECT_NEAR(log_softmax_at(row, token), logprob, 1e-3f + c.relative * scale)
          << "token " << token << ", logit " << row[token] << ", largest logit " << top_logit;
    }
    // The served run is that continuation: its first token's log-probabilities are the row's.
    for (const auto& [token, logprob] : warm.top) EXPECT_NEAR(log_softmax_at(row, token), logprob, 1e-4f) << token;
    if (c.kind != QK::None) continue;
    while (ids.size() < cold.ids.size()) {
      const std::vector<uint32_t> one = {ids.back()};
      auto step = text->forward_seq_with_cache(one, &caches, Device::Cpu);
      ASSERT_TRUE(step.ok()) << step.error().display();
      ids.push_back(argmax(last_row(step.value(), vocab)));
    }
    EXPECT_EQ(ids, cold.ids);
  }
}

// Every layer comes back with the cache type the run gave it: the first two and the last eight
// keep k8v8 whatever the run's type, and a layer of k8v8 codes labelled with an affine type was
// refused by that type's steps, so the prompt failed every time it returned from disk. Twelve
// layers: the run's type holds layers 2 and 3.
TEST(SsdTierQwen3, EveryLayerOfABlockComesBackWithItsOwnCacheType) {
  (void)ssdtest::tier_home();
  testkit::TempDir tmp("ssd-qwen3-layers");
  const fs::path dir = tmp.path() / "qwen3";
  auto loaded = tiny_qwen3(dir, 12);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  const models::arch::Architecture& model = loaded.value();

  for (const char* text : {"mixed_k8g64_v4g64", "mixed_k4g64_v4g64", "rot_k_v4g64", "rot_k_tq4v", "k8v4"}) {
    const kq::KvQuant quant = kq::kv_quant_from_str(text).value();
    SCOPED_TRACE(text);
    const std::string id = std::string("tiny-qwen3-layers-") + text;
    models::attach_at_load("Qwen3ForCausalLM", id, quant, 12, 2, 64, Device::Cpu,
                           {models::model_identity_key(models::weights_signature(dir)), 4096});
    const std::vector<uint32_t> a = prompt_of(5, 600), b = prompt_of(13, 600);
    const GenRun cold = generate(model, a, quant, 12);
    ASSERT_EQ(cold.ids.size(), 12u);
    (void)generate(model, b, quant);  // one RAM slot: A is evicted and spilled
    const uint64_t layout = tessel::kv_ssd::layout_key("Qwen3ForCausalLM", 12, 2, 64, quant);
    ASSERT_TRUE(eventually([&] { return block_indexed(id, a, quant, layout); }));

    auto hydrator = std::move(tessel::kv_ssd::SsdHydrator::open(id, quant, layout, Device::Cpu)).value();
    auto hit = hydrator.lookup_seeded(a);
    ASSERT_TRUE(hit.ok()) << hit.error().display();
    ASSERT_TRUE(hit.value());
    const std::vector<kq::KvQuant> types = models::layer_cache_types(12, quant);
    ASSERT_EQ(hit.value()->caches.size(), types.size());
    for (size_t i = 0; i < types.size(); ++i) EXPECT_EQ(hit.value()->caches[i].quant().fmt(), types[i].fmt()) << "layer " << i;

    const GenRun warm = generate(model, a, quant, 12);
    EXPECT_TRUE(warm.hydrated);
    EXPECT_TRUE(warm.prefix_served);
    EXPECT_EQ(warm.ids, cold.ids);
  }
}

// The K-only types keep their values in the decode mirror alone, which a block does not hold: a
// prompt of theirs is not written to disk when the RAM cache evicts it, and answers as before
// when it returns. Twelve layers: the run's type holds layers 2 and 3, the others keep k8v8.
TEST(SsdTierQwen3, AKOnlyTypesPromptIsNotWritten) {
  (void)ssdtest::tier_home();
  testkit::TempDir tmp("ssd-qwen3-k-only");
  const fs::path dir = tmp.path() / "qwen3";
  auto loaded = tiny_qwen3(dir, 12);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  const models::arch::Architecture& model = loaded.value();

  for (const char* text : {"planar_k", "k_iso3"}) {
    const kq::KvQuant quant = kq::kv_quant_from_str(text).value();
    SCOPED_TRACE(text);
    const std::string id = std::string("tiny-qwen3-k-only-") + text;
    models::attach_at_load("Qwen3ForCausalLM", id, quant, 12, 2, 64, Device::Cpu,
                           {models::model_identity_key(models::weights_signature(dir)), 4096});
    const std::vector<uint32_t> a = prompt_of(7, 600), b = prompt_of(17, 600);
    const GenRun cold = generate(model, a, quant);
    (void)generate(model, b, quant);  // one RAM slot: A is evicted
    const uint64_t layout = tessel::kv_ssd::layout_key("Qwen3ForCausalLM", 12, 2, 64, quant);
    // A written block would be indexed within moments; none may be.
    for (int i = 0; i < 200 && !block_indexed(id, a, quant, layout); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(block_indexed(id, a, quant, layout));
    const GenRun warm = generate(model, a, quant);
    EXPECT_FALSE(warm.hydrated);
    EXPECT_EQ(warm.ids, cold.ids);
  }
}

}  // namespace
