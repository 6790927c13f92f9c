// A Qwen3 model whose k8v4 caches never hold a bf16 mirror (never prefilled: every token is a
// decode step) keeps generating through the stores: each step's logits equal a host decoder that
// attends over the keys and values the codecs give back, and greedy tokens follow them.

#include <gtest/gtest.h>

#include <algorithm>

#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/q8.h"
#include "tessel/kv-quant/turboquant.h"
#include "tessel/models/qwen3/loader.h"
#include "tessel/models/qwen3/model.h"
#include "tessel/models/test_support/decoder_reference.h"
#include "tessel/models/test_support/logit_checks.h"
#include "testkit/temp_dir.h"

using namespace tessel;
using namespace tessel::models;

namespace {

// k8v4's stored rows of one position: q8 keys (one group of 128 over both heads) and 4-bit turbo
// values (groups of 32 within a head).
void k8v4_round_trip(reference::Vec& k, reference::Vec& v) {
  std::vector<float> kf(k.begin(), k.end()), vf(v.begin(), v.end());
  std::vector<int8_t> codes;
  std::vector<float> scales;
  ASSERT_TRUE(kv_quant::q8_quantize_append(kf, codes, scales));
  const auto k_back = kv_quant::q8_dequantize(codes, scales);
  const int32_t heads = static_cast<int32_t>(vf.size() / 64);
  auto block = kv_quant::turbo_quantize_v_with_codebook(vf, 4, {1, 1, heads, 64}, std::nullopt);
  ASSERT_TRUE(block);
  const auto v_back = kv_quant::turbo_dequantize_with_codebook(*block, std::nullopt);
  ASSERT_TRUE(v_back);
  k.assign(k_back.begin(), k_back.end());
  v.assign(v_back->begin(), v_back->end());
}

size_t argmax(const std::vector<float>& v) { return static_cast<size_t>(std::max_element(v.begin(), v.end()) - v.begin()); }

}  // namespace

TEST(Qwen3KvCodec, K8v4WithoutAMirrorGeneratesOverItsDecodedStores) {
  testkit::TempDir tmp;
  testkit::ModelFolderRecipe recipe;
  recipe.dtype = testkit::WeightDtype::F32;
  recipe.shape.num_kv_heads = 2;
  recipe.shape.head_dim = 64;
  auto folder = testkit::write_model_folder(tmp.path() / "m", recipe);
  auto model = qwen3::load_from_path(folder.dir);
  ASSERT_TRUE(model.ok()) << model.error().display();

  std::vector<kv_quant::KvCache> caches;
  for (size_t l = 0; l < model->layers.size(); ++l) {
    auto cache = kv_quant::KvCache::with_quant_max_seq(kv_quant::KvQuant::Kind::K8V4, 64);
    ASSERT_TRUE(cache);
    caches.push_back(std::move(cache).value());
  }
  reference::Options opt;
  opt.stored_kv = k8v4_round_trip;

  std::vector<uint32_t> ids = {5, 17, 300, 42, 42, 9, 128};
  std::vector<float> logits;
  for (uint32_t id : ids) {
    auto out = model->forward_seq_with_cache(std::vector<uint32_t>{id}, &caches, mlx::Device::Cpu);
    ASSERT_TRUE(out.ok()) << out.error().display();
    logits = logit_checks::host_floats(*out);
  }
  for (int step = 0; step < 5; ++step) {
    SCOPED_TRACE(step);
    const auto want = reference::last_logits(folder, ids, opt);
    logit_checks::expect_close(logits, want, 2e-2f);
    ASSERT_EQ(argmax(logits), argmax(want));
    ids.push_back(static_cast<uint32_t>(argmax(logits)));
    auto out = model->forward_seq_with_cache(std::vector<uint32_t>{ids.back()}, &caches, mlx::Device::Cpu);
    ASSERT_TRUE(out.ok()) << out.error().display();
    logits = logit_checks::host_floats(*out);
  }
  for (const auto& cache : caches) {
    EXPECT_FALSE(cache.decode_fp16_k());
    EXPECT_EQ(cache.storage().k_store->tokens(), static_cast<int32_t>(ids.size()));
    EXPECT_EQ(cache.storage().v_store->tokens(), static_cast<int32_t>(ids.size()));
  }
}
