/*
 * Checks the engine helpers that turn request and load settings into working values: cache-type
 * text to a KvQuant and on to a label, a prompt length or architecture to a cache type, and two
 * context limits to one. The tests call these functions directly, mostly over tables of input and
 * expected output. An absent optional means "auto" or "not given". Only the load test carries
 * state between calls: one log capture that keeps collecting.
 */
#include "tessel/server/engine/helpers.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/log.h"
#include "tessel/server/engine/arch_generator.h"

namespace tessel::server::engine {
namespace {

using Kind = KvQuant::Kind;

TEST(ParseRequestKvQuant, AutoMixedAndTheGrammar) {
  struct Case {
    const char* text;
    std::optional<KvQuant> quant;
  };
  // Outer blanks and letter case don't matter. The bare word mixed stands for (8, 4, 64, 64),
  // while k8g32_v4g64 becomes (8, 4, 32, 64): the k and v numbers come first, then the two g
  // numbers.
  const std::vector<Case> cases = {
      {"auto", std::nullopt},
      {"  AuTo \t", std::nullopt},
      {"MIXED", KvQuant::mixed(8, 4, 64, 64)},
      {" k8v4 ", KvQuant(Kind::K8V4)},
      {"mixed_k8g32_v4g64", KvQuant::mixed(8, 4, 32, 64)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_request_kv_quant(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed.value(), c.quant);
  }
  auto bad = parse_request_kv_quant("k9v9");
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test and the rest of
  // the message may change freely.
  EXPECT_EQ(bad.error().rfind("unknown KvQuant 'k9v9'", 0), 0u) << bad.error();
}

TEST(KvQuantLabel, ParametersOfMixedAndRotKAreDropped) {
  EXPECT_EQ(kv_quant_label(std::nullopt), "auto");
  EXPECT_EQ(kv_quant_label(KvQuant::mixed(8, 2, 32, 128)), "mixed");
  EXPECT_EQ(kv_quant_label(KvQuant::rot_k(4, 64)), "rot_k");
  // Unlike mixed and rot_k, this label keeps its parameters: 4 and 64 come back as v4_g64.
  EXPECT_EQ(kv_quant_label(KvQuant::rotor_k_asym(Kind::RotorK3Asym, 4, 64)), "rotor_k_3_asym_v4_g64");
  EXPECT_EQ(kv_quant_label(KvQuant(Kind::K8VTurbo2Tcq)), "k8vturbo2tcq");
  EXPECT_EQ(kv_quant_label(KvQuant(Kind::RotKTq4V)), "rot_k_tq4v");
}

TEST(AutoKvQuant, ChoiceByPromptLength) {
  // 32768 is the last length that gets K8V4 and 32769 the first that gets Planar, so the upper
  // bound of the band is inclusive.
  const std::vector<std::pair<uint64_t, KvQuant>> cases = {
      {1, Kind::K8V4}, {8192, Kind::K8V4}, {8193, Kind::K8V4}, {16385, Kind::K8V4}, {32768, Kind::K8V4},
      {32769, Kind::Planar}};
  for (const auto& [len, quant] : cases) EXPECT_EQ(auto_kv_quant_for_prompt(len), quant) << len;
}

// A conversation crossing 8,192 tokens keeps its cache type (so its prompt-cache key), and no
// longer band costs more memory per token than the band before it.
TEST(AutoKvQuant, LongerPromptsNeverCostMoreAndTheTypeHoldsAcross8192) {
  EXPECT_EQ(auto_kv_quant_for_prompt(8192), auto_kv_quant_for_prompt(8193));
  const auto bands = auto_kv_bands();
  for (size_t i = 1; i < bands.size(); ++i) {
    SCOPED_TRACE(bands[i].kv_quant.fmt());
    for (uint64_t head_dim : {64u, 128u, 256u}) {
      // Both bands are measured with the same arguments, so comparing the totals also compares the
      // cost per token.
      const uint64_t before = bands[i - 1].kv_quant.estimated_resident_bytes_per_layer(32768, head_dim, 8);
      const uint64_t after = bands[i].kv_quant.estimated_resident_bytes_per_layer(32768, head_dim, 8);
      EXPECT_LE(after, before);
    }
  }
}

loader::ModelConfig config_of(std::string text) { return loader::parse_config(text, "config.json").value(); }

TEST(ResolveKvQuantForLoad, RequestedTypesAreKeptAndDefaultsLogged) {
  common::LogCapture logs;
  const auto qwen3 = config_of(R"({"architectures":["Qwen3ForCausalLM"],"hidden_size":64})");
  const auto kept = resolve_kv_quant_for_load(qwen3, KvQuant(Kind::Planar), "m");
  EXPECT_EQ(kept.kv_quant, KvQuant(Kind::Planar));
  EXPECT_TRUE(kept.is_explicit);
  EXPECT_TRUE(logs.events().empty());

  const auto defaulted = resolve_kv_quant_for_load(qwen3, std::nullopt, "m");
  EXPECT_EQ(defaulted.kv_quant, KvQuant(Kind::K8V8));
  EXPECT_FALSE(defaulted.is_explicit);
  const auto resolved = logs.find("kv-quant=auto resolved via per-arch default table");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(*resolved[0].field("resolved"), "k8v8");
  EXPECT_EQ(*resolved[0].field("arch"), "Qwen3ForCausalLM");

  const auto empty = config_of(R"({"architectures":[]})");
  resolve_kv_quant_for_load(empty, std::nullopt, "m");
  // The capture still holds the event from the Qwen3 call above, so this call's event is at index
  // 1.
  EXPECT_EQ(*logs.find("kv-quant=auto resolved")[1].field("arch"), "(empty)");
}

TEST(EffectiveMaxCtx, TheOverrideOnlyLowersTheModelsCeiling) {
  struct Case {
    std::optional<int32_t> ceiling;
    std::optional<uint32_t> max_ctx;
    size_t expected;
  };
  // With no override, or an override of 0, the limit starts from 4096. An override of 8192 may go
  // above that, but the ceiling caps the result: 65536 becomes 32768, and a ceiling of 1024 cuts
  // the default to 1024. A ceiling of 0 counts as none.
  const std::vector<Case> cases = {
      {32768, std::nullopt, 4096}, {32768, 8192, 8192}, {32768, 65536, 32768}, {32768, 0, 4096},
      {std::nullopt, 65536, 4096},  // families without a ceiling (Qwen2)
      {0, 8192, 4096},             {1024, std::nullopt, 1024},
  };
  for (const auto& c : cases) EXPECT_EQ(effective_max_ctx_for(c.ceiling, c.max_ctx), c.expected);
}

TEST(SpscTs, UtcSeconds) {
  EXPECT_TRUE(std::regex_match(spsc_ts(), std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)"))) << spsc_ts();
}

}  // namespace
}  // namespace tessel::server::engine
