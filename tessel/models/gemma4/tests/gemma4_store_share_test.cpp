// A Gemma 4 layer that reads an earlier layer's keys and values, when that producer keeps them in
// iso or rotor stores: on the device the producer's fused step hands its consumer a share backed
// by its store, and the consumer attends the packed rows; on the CPU the share is the decoded
// keys and values. Both give the same logits at every decode step.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/models/gemma4/loader.h"
#include "tessel/models/test_support/logit_checks.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"

using namespace tessel;
using namespace tessel::models;

namespace {

using Kind = kv_quant::KvQuant::Kind;
using mlx::Device;

struct DecodeRun {
  std::vector<std::vector<float>> logits;  // per decode step
  int store_shares = 0;                    // producer steps that handed on their store
};

DecodeRun decode(const gemma4::Gemma4Text& model, Kind kind, Device device) {
  DecodeRun run;
  std::vector<kv_quant::KvCache> caches;
  for (size_t l = 0; l < model.layers.size(); ++l) {
    auto cache = kv_quant::KvCache::with_quant_max_seq(kind, 64);
    EXPECT_TRUE(cache);
    caches.push_back(std::move(cache).value());
    caches.back().set_layer_index(l);
  }
  const std::vector<uint32_t> prompt = {5, 17, 300, 42, 42, 9, 128, 77, 3, 250, 11};
  for (auto& c : caches) c.enter_prefill();
  EXPECT_TRUE(model.forward_seq_with_cache(prompt, &caches, device).ok());
  for (auto& c : caches) EXPECT_TRUE(c.exit_prefill(device));
  common::ScopedLogSink sink([&](const common::LogEvent& e) {
    if (e.message.find("consumers attend the quant store") != std::string::npos) ++run.store_shares;
  });
  for (uint32_t next : {31u, 8u, 270u, 5u, 101u, 66u}) {
    auto out = model.forward_seq_with_cache(std::vector<uint32_t>{next}, &caches, device);
    EXPECT_TRUE(out.ok()) << out.error().display();
    if (!out.ok()) return run;
    run.logits.push_back(logit_checks::host_floats(*out));
  }
  EXPECT_EQ(caches[2].offset(), 0) << "the consumer appends nothing";
  return run;
}

}  // namespace

TEST(Gemma4StoreShare, ConsumersAttendTheProducersStoreAsTheyWouldItsDecodedRows) {
  testkit::TempDir tmp;
  testkit::ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Gemma4;
  recipe.dtype = testkit::WeightDtype::F32;
  // Full layers keep no window ring, so their caches hold stores; layer 2 reads layer 1's.
  recipe.gemma4.layer_types = {"full_attention", "full_attention", "full_attention"};
  recipe.gemma4.num_kv_shared_layers = 1;
  const auto folder = testkit::write_model_folder(tmp.path() / "m", recipe);
  auto model = gemma4::load_from_path(folder.dir);
  ASSERT_TRUE(model.ok()) << model.error().display();
  ASSERT_EQ(model->previous_kvs, (std::vector<size_t>{0, 1, 1}));

  for (Kind kind : {Kind::Iso4Sym, Kind::Rotor3Sym, Kind::IsoKOnly3, Kind::RotorKOnly4}) {
    SCOPED_TRACE(kv_quant::KvQuant(kind).fmt());
    const DecodeRun store = decode(*model, kind, Device::Gpu);
    const DecodeRun dense = decode(*model, kind, Device::Cpu);
    ASSERT_EQ(store.logits.size(), 6u);
    ASSERT_EQ(dense.logits.size(), 6u);
    for (size_t step = 0; step < 6; ++step) {
      SCOPED_TRACE(step);
      logit_checks::expect_close(store.logits[step], dense.logits[step], 1e-4f);
    }
    // Both producer layers, every step.
    EXPECT_EQ(store.store_shares, 12);
    EXPECT_EQ(dense.store_shares, 0);
  }
}
