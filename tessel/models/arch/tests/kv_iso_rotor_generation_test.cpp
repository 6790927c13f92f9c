// The iso and rotor cache types generate: the end of prefill encodes the prompt into their
// stores (rotor keys with the QJL residual when the switch is on: this file is built twice, once
// per switch position). Decode steps of the types that keep a bf16 mirror take the mirror; the
// symmetric types and rotor3 and rotor4 keep none and append every step to their stores, the
// K-only ones keep only V.
// Greedy tokens stay the bf16 cache's on this model, a prompt-cache hit restores the same stores,
// and the cache's bytes are the stores' plus whatever mirror the type keeps.

#include <gtest/gtest.h>

#include "kv_generation_util.h"
#include "testkit/temp_dir.h"
#include "tessel/core/kernel_switches.h"

namespace ks = tessel::kernel_switches;

#ifndef ROTOR_QJL_ON
#define ROTOR_QJL_ON 0
#endif

namespace {

using namespace tessel;
using namespace tessel::models::arch;
using QK = kv_quant::KvQuant::Kind;

// Layer 2's stores for n tokens of 2 heads of 64 (2n vectors): the 300-token prompt, or the
// prompt and the 5 decode steps of a type whose stores take them.
constexpr uint64_t kPrompt = 300, kGenerated = 305;
constexpr uint64_t q8_bytes(uint64_t n) { return n * 128 + 4 * n; }
// Per group of 4: a word, a scale and the quaternion; a norm per vector.
constexpr uint64_t iso_bytes(uint64_t n) { return 2 * n * 16 * 4 * (1 + 1 + 4) + 2 * n * 4; }
// Per group of 3 (22 groups): a word and a scale; a norm per vector; the 22-rotor table.
constexpr uint64_t rotor_bytes(uint64_t n) { return 2 * n * 22 * 4 * 2 + 2 * n * 4 + 22 * 4 * 4; }
// The residual: 8 sign bytes and a norm per vector, and the 64 × 64 projection.
constexpr uint64_t qjl_bytes(uint64_t n) { return ROTOR_QJL_ON ? 2 * n * 8 + 2 * n * 4 + 64 * 64 * 4 : 0; }
constexpr uint64_t turbo4_bytes(uint64_t n) { return n * 4 * 4 * 4 + 4 * n * 4; }
// The bf16 mirror's rows of K and V that the plain cache holds and a symmetric type does not.
constexpr uint64_t mirror_bytes() { return kGenerated * 2 * 2 * 64 * 2; }

TEST(KvIsoRotorGeneration, GeneratesLikeTheBf16Cache) {
  ks::set(&ks::KernelSwitches::rotor_qjl, ROTOR_QJL_ON != 0);
  ASSERT_EQ(ks::current().rotor_qjl, ROTOR_QJL_ON != 0);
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
    int64_t bytes_over_plain;
  };
  const auto sym = [](uint64_t stores) { return static_cast<int64_t>(stores) - static_cast<int64_t>(mirror_bytes()); };
  std::vector<Case> cases = {
      {kv_quant::KvQuant::rotor_k_asym(QK::RotorK3Asym, 4, 32),
       static_cast<int64_t>(rotor_bytes(kPrompt) + qjl_bytes(kPrompt) + turbo4_bytes(kPrompt))},
      {QK::Rotor3Sym, sym(2 * rotor_bytes(kGenerated) + qjl_bytes(kGenerated))},
      {QK::Rotor4Sym, sym(2 * rotor_bytes(kGenerated) + qjl_bytes(kGenerated))},
  };
  if (!ROTOR_QJL_ON) {
    // The value-side and iso types never carry the residual; they run once.
    cases.push_back({QK::Iso3, static_cast<int64_t>(q8_bytes(kPrompt) + iso_bytes(kPrompt))});
    cases.push_back({QK::Iso4, static_cast<int64_t>(q8_bytes(kPrompt) + iso_bytes(kPrompt))});
    cases.push_back({QK::Rotor3, sym(q8_bytes(kGenerated) + rotor_bytes(kGenerated))});
    cases.push_back({QK::Rotor4, sym(q8_bytes(kGenerated) + rotor_bytes(kGenerated))});
    cases.push_back({QK::Iso3Sym, sym(2 * iso_bytes(kGenerated))});
    cases.push_back({QK::Iso4Sym, sym(2 * iso_bytes(kGenerated))});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quant.fmt());
    const kvgen::GenRun cold = kvgen::generate(model, prompt, c.quant);
    EXPECT_FALSE(cold.hit);
    EXPECT_FALSE(cold.untiled);
    EXPECT_EQ(cold.ids, plain.ids);
    EXPECT_EQ(static_cast<int64_t>(cold.kv_bytes - plain.kv_bytes), c.bytes_over_plain);
    const kvgen::GenRun warm = kvgen::generate(model, prompt, c.quant);
    EXPECT_TRUE(warm.hit);
    EXPECT_EQ(warm.ids, cold.ids);
    EXPECT_EQ(warm.kv_bytes, cold.kv_bytes) << "the prompt-cache copy restores the same stores";
  }
}

// The K-only types attend over their decoded keys on every step (V from the mirror), so their
// tokens may part from the bf16 cache's; they generate, and a prompt-cache hit replays them.
TEST(KvIsoRotorGeneration, KeyOnlyTypesDecodeTheirKeys) {
  ks::set(&ks::KernelSwitches::rotor_qjl, ROTOR_QJL_ON != 0);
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
