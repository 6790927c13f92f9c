// A Gemma 4 layer that reads an earlier layer's keys and values, when that producer keeps them in
// iso or rotor stores: on the device the producer's fused step hands its consumer a share backed
// by its store, and the consumer attends the packed rows; on the CPU the share is the decoded
// keys and values. Both give the same logits at every decode step, and a capture of the shared
// keys and values for a drafter turns the store-backed share back into those rows.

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
  // One more step's capture of the last sliding and full layers' keys and values, as floats.
  std::vector<std::vector<float>> captured;
  bool captured_one_type = false;  // keys and values of each pair came back in one element type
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
  auto capture = model.forward_hidden_states_shared_kv(std::vector<uint32_t>{12u}, 1, caches, device);
  if (!capture.ok()) return run;
  run.captured_one_type = capture->sliding_k.dtype() == capture->sliding_v.dtype() &&
                          capture->full_k.dtype() == capture->full_v.dtype();
  for (const mlx::Array* a : {&capture->sliding_k, &capture->sliding_v, &capture->full_k, &capture->full_v})
    run.captured.push_back(logit_checks::host_floats(*a));
  return run;
}

}  // namespace

TEST(Gemma4StoreShare, ConsumersAttendTheProducersStoreAsTheyWouldItsDecodedRows) {
  testkit::TempDir tmp;
  testkit::ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Gemma4;
  recipe.dtype = testkit::WeightDtype::F32;
  // Caches made without a window ring hold stores on every layer; layer 2 reads layer 1's.
  recipe.gemma4.layer_types = {"sliding_attention", "full_attention", "full_attention"};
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
    // Both producer layers, every step (and the capture's step).
    EXPECT_EQ(store.store_shares, 14);
    EXPECT_EQ(dense.store_shares, 0);
    // The store-backed shares come back as the keys and values the stores hold.
    ASSERT_EQ(store.captured.size(), 4u);
    EXPECT_TRUE(store.captured_one_type);
    // The CPU run's symmetric shares are its decoded stores (its K-only shares pair F32 keys with
    // bf16 values, which the capture refuses).
    const bool symmetric = kind == Kind::Iso4Sym || kind == Kind::Rotor3Sym;
    ASSERT_EQ(dense.captured.size(), symmetric ? 4u : 0u);
    for (size_t i = 0; i < dense.captured.size(); ++i)
      logit_checks::expect_close(store.captured[i], dense.captured[i], 1e-5f);
  }
}
