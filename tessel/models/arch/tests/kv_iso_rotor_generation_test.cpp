// The iso and rotor cache types generate: the end of prefill encodes the prompt into their
// stores (rotor keys with the QJL residual when the switch is on: this file is built twice, once
// per switch position), decode steps take the bf16 mirror (except the K-only types'), so greedy
// tokens equal the bf16 cache's, a prompt-cache hit restores the same stores, and the cache's bytes are the mirror's
// plus the stores'.

#include <gtest/gtest.h>

#include "kv_generation_util.h"
#include "tessel/kv-quant/switches.h"
#include "testkit/temp_dir.h"

#ifndef ROTOR_QJL_ON
#define ROTOR_QJL_ON 0
#endif

namespace {

using namespace tessel;
using namespace tessel::models::arch;
using QK = kv_quant::KvQuant::Kind;

// Layer 2's stores for a 300-token prompt of 2 heads of 64 (600 vectors).
constexpr uint64_t kVectors = 600;
constexpr uint64_t q8_bytes() { return 300 * 128 + 4 * 300; }
// Per group of 4: a word, a scale and the quaternion; a norm per vector.
constexpr uint64_t iso_bytes() { return kVectors * 16 * 4 * (1 + 1 + 4) + kVectors * 4; }
// Per group of 3 (22 groups): a word and a scale; a norm per vector; the 22-rotor table.
constexpr uint64_t rotor_bytes() { return kVectors * 22 * 4 * 2 + kVectors * 4 + 22 * 4 * 4; }
// The residual: 8 sign bytes and a norm per vector, and the 64 × 64 projection.
constexpr uint64_t qjl_bytes() { return ROTOR_QJL_ON ? kVectors * 8 + kVectors * 4 + 64 * 64 * 4 : 0; }
constexpr uint64_t turbo4_bytes() { return 300 * 4 * 4 * 4 + 4 * 300 * 4; }

TEST(KvIsoRotorGeneration, GeneratesLikeTheBf16Cache) {
  kv_quant::install_rotor_qjl(ROTOR_QJL_ON != 0);
  ASSERT_EQ(kv_quant::rotor_qjl_enabled(), ROTOR_QJL_ON != 0);
  testkit::TempDir tmp;
  testkit::write_model_folder(tmp.path() / "m", kvgen::codec_layers_recipe());
  auto loaded = load_model(tmp.path() / "m", false);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  const Architecture& model = *loaded;
  const auto prompt = kvgen::prompt_of(5);
  const kvgen::GenRun plain = kvgen::generate(model, prompt, QK::None);
  ASSERT_EQ(plain.ids.size(), 6u);
  struct Case {
    kv_quant::KvQuant quant;
    uint64_t store_bytes;
  };
  std::vector<Case> cases = {
      {kv_quant::KvQuant::rotor_k_asym(QK::RotorK3Asym, 4, 32), rotor_bytes() + qjl_bytes() + turbo4_bytes()},
      {QK::Rotor3Sym, 2 * rotor_bytes() + qjl_bytes()},
      {QK::Rotor4Sym, 2 * rotor_bytes() + qjl_bytes()},
  };
  if (!ROTOR_QJL_ON) {
    // The value-side and iso types never carry the residual; they run once.
    cases.push_back({QK::Iso3, q8_bytes() + iso_bytes()});
    cases.push_back({QK::Iso4, q8_bytes() + iso_bytes()});
    cases.push_back({QK::Rotor3, q8_bytes() + rotor_bytes()});
    cases.push_back({QK::Rotor4, q8_bytes() + rotor_bytes()});
    cases.push_back({QK::Iso3Sym, 2 * iso_bytes()});
    cases.push_back({QK::Iso4Sym, 2 * iso_bytes()});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quant.fmt());
    const kvgen::GenRun cold = kvgen::generate(model, prompt, c.quant);
    EXPECT_FALSE(cold.hit);
    EXPECT_FALSE(cold.untiled);
    EXPECT_EQ(cold.ids, plain.ids) << "the bf16 mirror takes the decode steps";
    EXPECT_EQ(cold.kv_bytes - plain.kv_bytes, c.store_bytes);
    const kvgen::GenRun warm = kvgen::generate(model, prompt, c.quant);
    EXPECT_TRUE(warm.hit);
    EXPECT_EQ(warm.ids, cold.ids);
    EXPECT_EQ(warm.kv_bytes, cold.kv_bytes) << "the prompt-cache copy restores the same stores";
  }
}

// The K-only types attend over their decoded keys on every step (V from the mirror), so their
// tokens may part from the bf16 cache's; they generate, and a prompt-cache hit replays them.
TEST(KvIsoRotorGeneration, KeyOnlyTypesDecodeTheirKeys) {
  kv_quant::install_rotor_qjl(ROTOR_QJL_ON != 0);
  testkit::TempDir tmp;
  testkit::write_model_folder(tmp.path() / "m", kvgen::codec_layers_recipe());
  auto loaded = load_model(tmp.path() / "m", false);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  const auto prompt = kvgen::prompt_of(5);
  std::vector<QK> kinds = {QK::RotorKOnly3, QK::RotorKOnly4};
  if (!ROTOR_QJL_ON) kinds.insert(kinds.end(), {QK::IsoKOnly3, QK::IsoKOnly4});
  for (QK kind : kinds) {
    SCOPED_TRACE(kv_quant::KvQuant(kind).fmt());
    const kvgen::GenRun cold = kvgen::generate(*loaded, prompt, kind);
    EXPECT_EQ(cold.ids.size(), 6u);
    EXPECT_FALSE(cold.untiled);
    const kvgen::GenRun warm = kvgen::generate(*loaded, prompt, kind);
    EXPECT_TRUE(warm.hit);
    EXPECT_EQ(warm.ids, cold.ids);
  }
}

}  // namespace
