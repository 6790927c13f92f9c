// The quantized KV cache types generate: the end of prefill encodes the prompt into each type's
// codec stores; the q8-key and turbo-key types then decode over their codes alone, the others
// extend the bf16 mirror, so greedy tokens equal the plain bf16 cache's, a prompt-cache hit
// equals the cold run, and the cache's bytes are the codes' alone or the mirror's plus the stores'.

#include <gtest/gtest.h>

#include <string>

#include "kv_generation_util.h"
#include "tessel/models/arch/loader.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"

using namespace tessel;
using namespace tessel::models;
using namespace tessel::models::arch;
using QK = kv_quant::KvQuant::Kind;

namespace {

using kvgen::GenRun;
using kvgen::generate;
using kvgen::prompt_of;

// Host-path stores of T tokens with rows of 128 values (2 KV heads of 64): q8 keeps a byte per
// value and a scale per 128; turbo keeps `bits` bits per value and a scale per 32.
constexpr uint64_t kTokens = 300;
constexpr uint64_t q8_bytes(uint64_t tokens = kTokens) { return tokens * 128 + 4 * tokens; }
constexpr uint64_t turbo_bytes(uint64_t bits, uint64_t tokens = kTokens) { return tokens * 4 * 4 * bits + 4 * tokens * 4; }
// bf16 keys and values of those rows.
constexpr uint64_t bf16_bytes(uint64_t tokens) { return tokens * 128 * 2 * 2; }
// planar keeps 16 code bytes, 16 scales and 8 rotation bytes per 32 values at 3 and 4 bits alike.
constexpr uint64_t planar_bytes(uint64_t tokens = kTokens) { return tokens * 4 * (16 + 16 * 4 + 8); }
// The value width that stands for planar values in the cases below.
constexpr uint64_t kPlanarValues = 1;

}  // namespace

TEST(KvCodecGeneration, EveryCodecTypeGeneratesLikeTheBf16Cache) {
  testkit::TempDir tmp;
  testkit::write_model_folder(tmp.path() / "m", kvgen::codec_layers_recipe());
  auto loaded = load_model(tmp.path() / "m", false);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  const Architecture& model = *loaded;
  const auto prompt = prompt_of(3);

  const GenRun plain = generate(model, prompt, QK::None);
  ASSERT_EQ(plain.ids.size(), 6u);
  struct Case {
    QK kind;
    uint64_t store_bytes;       // layer 2's stores, for the types with a mirror
    uint64_t codes_only_v_bits;  // the value width of a type that decodes over its codes (kPlanarValues for
                                 // planar values), else 0
    uint64_t turbo_k_bits = 0;   // the key width of such a type with turbo keys; 0: 8-bit keys
  };
  const Case cases[] = {
      {QK::K8V4, 0, 4},
      {QK::K8V8, 0, 8},
      {QK::K8VTurbo3, 0, 3},
      {QK::K8VTurbo2, 0, 2},
      {QK::K8VTurbo3Tcq, 0, 3},
      {QK::K8VTurbo2Tcq, 0, 2},
      {QK::TurboSym3, 0, 3, 3},
      {QK::TurboSym4, 0, 4, 4},
      {QK::Planar, 0, kPlanarValues},
      {QK::Planar3, 0, kPlanarValues},
      {QK::PlanarK, planar_bytes(), 0},
  };
  for (const Case& c : cases) {
    const kv_quant::KvQuant kv(c.kind);
    SCOPED_TRACE(kv.fmt());
    const GenRun cold = generate(model, prompt, kv);
    EXPECT_FALSE(cold.hit);
    EXPECT_FALSE(cold.untiled);
    if (c.codes_only_v_bits > 0) {
      // No mirror: layer 2 holds its codes alone, the prompt's and the five steps after it,
      // where the plain run's holds the same rows in bf16; the greedy tokens stay.
      const uint64_t held = kTokens + plain.ids.size() - 1;
      const uint64_t keys = c.turbo_k_bits > 0 ? turbo_bytes(c.turbo_k_bits, held) : q8_bytes(held);
      const uint64_t values = c.codes_only_v_bits == kPlanarValues ? planar_bytes(held)
                              : c.codes_only_v_bits == 8          ? q8_bytes(held)
                                                                  : turbo_bytes(c.codes_only_v_bits, held);
      const uint64_t codes = keys + values;
      EXPECT_EQ(cold.ids, plain.ids);
      EXPECT_EQ(plain.kv_bytes - cold.kv_bytes, bf16_bytes(held) - codes);
    } else {
      EXPECT_EQ(cold.ids, plain.ids) << "the bf16 mirror takes the decode steps";
      // The plain run's layer 2 keeps no stores; every other layer is k8v8 in both runs.
      EXPECT_EQ(cold.kv_bytes - plain.kv_bytes, c.store_bytes);
    }
    const GenRun warm = generate(model, prompt, kv);
    EXPECT_TRUE(warm.hit);
    EXPECT_EQ(warm.ids, cold.ids);
  }
}

// Three KV heads of 64 (rows of 192, which groups of 128 do not tile, as in the small published
// models): every layer of every codec type is encoded, none keeps plain bf16, and the types that
// decode over the bf16 copy keep the plain cache's greedy tokens.
TEST(KvCodecGeneration, LayersOfThreeHeadsOf64AreEncoded) {
  testkit::TempDir tmp;
  testkit::ModelFolderRecipe recipe = kvgen::codec_layers_recipe();
  recipe.shape.num_heads = 6;
  recipe.shape.num_kv_heads = 3;
  testkit::write_model_folder(tmp.path() / "m", recipe);
  auto loaded = load_model(tmp.path() / "m", false);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  const Architecture& model = *loaded;
  const auto prompt = prompt_of(5);
  const GenRun plain = generate(model, prompt, QK::None);
  ASSERT_EQ(plain.ids.size(), 6u);
  for (QK kind : {QK::K8V8, QK::K8V4, QK::K8VTurbo3, QK::Planar, QK::TurboSym4, QK::Iso3Sym, QK::Rotor3Sym}) {
    const kv_quant::KvQuant kv(kind);
    SCOPED_TRACE(kv.fmt());
    const GenRun cold = generate(model, prompt, kv);
    EXPECT_FALSE(cold.untiled);
    ASSERT_EQ(cold.ids.size(), plain.ids.size());
    if (kind != QK::K8V4 && kind != QK::Iso3Sym && kind != QK::Rotor3Sym) {
      EXPECT_EQ(cold.ids, plain.ids) << "the bf16 copy takes the decode steps";
    }
    const GenRun warm = generate(model, prompt, kv);
    EXPECT_TRUE(warm.hit);
    EXPECT_EQ(warm.ids, cold.ids);
  }
}
