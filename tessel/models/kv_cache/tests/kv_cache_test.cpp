/*
 * Checks how cache type tags are parsed, how a K tag and a V tag combine into one KvQuant, and how
 * a choice is resolved against the architecture and head_dim. The tests follow the path from small
 * steps to the whole: parse a tag, pair two tags, check the affine rules, pick a default, and
 * finally run resolve_kv_choice end to end. Several error texts are compared word for word, so
 * rewording such a message means changing its expectation here as well. Log expectations need a
 * LogCapture that exists before the call under test.
 */
#include "tessel/models/kv_cache/kv_cache.h"

#include <gtest/gtest.h>

#include "common/log.h"

namespace {

using namespace tessel::models::kv_cache;
using QKind = KvQuant::Kind;
using Tag = CacheType::Tag;

// A refused tag is recorded as a failure but does not end the test; the default CacheType is
// returned so that the empty result is not dereferenced.
CacheType tag(std::string_view text) {
  auto parsed = cache_type::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : CacheType();
}

TEST(CacheTypeTags, CanonicalAliasesAndRefusals) {
  // Round trip: the text a type prints must parse back to that same type, so a type listed in
  // all() cannot lack a parser entry.
  for (CacheType t : cache_type::all()) {
    EXPECT_EQ(tag(t.tag()), t) << t.tag();
  }
  // Parsing is many to one: "f16" and "none" both give Bf16, so printing a parsed type need not
  // return the text the user typed.
  EXPECT_EQ(tag("f16").value(), Tag::Bf16);
  EXPECT_EQ(tag("none").value(), Tag::Bf16);
  EXPECT_EQ(tag("k_rotor4").value(), Tag::RotorK4);
  EXPECT_EQ(tag("turbo3_tcq").value(), Tag::K8VTurbo3Tcq);
  // Bits and group size are read from the tag's numbers. A codec such as tq4 has no bit count, so
  // callers must test bits() before dereferencing it.
  EXPECT_EQ(*tag("q5_g64").bits(), 5);
  EXPECT_EQ(*tag("q4_g32").group_size(), 32);
  EXPECT_FALSE(tag("tq4").bits());

  // Matching is case-sensitive: "Q8_G128" is refused although "q8_g128" is a valid tag, and the
  // message quotes the text as it was given.
  auto upper = cache_type::parse("Q8_G128");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message(),
            "unknown cache type 'Q8_G128' \xE2\x80\x94 run `tessel info --list-cache-types` for valid tags");
  EXPECT_EQ(upper.error().debug(), "Unknown(\"Q8_G128\")");
  EXPECT_EQ(upper.error().debug(true), "Unknown(\n    \"Q8_G128\",\n)");
  // A recognised but unsupported tag gets its own kind, which lets the message name replacements
  // instead of calling the tag unknown.
  auto legacy = cache_type::parse("q8_0");
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error().kind(), cache_type::ParseError::Kind::NotImplemented);
  EXPECT_EQ(legacy.error().message(),
            "q8_0 is a llama.cpp legacy block-32 codec (fp16 per-block scale) not implemented in tessel. Use q8_g32 for "
            "block=32 fidelity, or q8_g128 (faster tessel default).");
  EXPECT_FALSE(cache_type::parse(""));
}

TEST(CacheTypePairing, Table) {
  struct Ok {
    const char* k;
    const char* v;
    KvQuant expected;
  };
  // The arguments of mixed run K bits, V bits, K group, V group: q8_g128 with q4_g64 gives
  // mixed(8, 4, 128, 64). Pairs with a dedicated kind must resolve to that kind, so q8_g128 on
  // both sides is K8V8 and not a mixed value.
  const Ok oks[] = {
      {"q8_g128", "q8_g128", QKind::K8V8},
      {"q8_g128", "q4_g64", KvQuant::mixed(8, 4, 128, 64)},
      {"q8_g64", "q4_g64", KvQuant::mixed(8, 4, 64, 64)},
      {"rotor_k_3", "q4_g64", KvQuant::rotor_k_asym(QKind::RotorK3Asym, 4, 64)},
      {"rot_k", "q8_g64", KvQuant::rot_k(8, 64)},
      {"rot_k", "tq4", QKind::RotKTq4V},
      {"bf16", "bf16", QKind::None},
      {"q8_g128", "tq4", QKind::K8V4},
      {"q8_g128", "planar3", QKind::Planar3},
      {"planar_k4", "bf16", QKind::PlanarK},
      {"iso_k_3", "iso_v_3", QKind::Iso3Sym},
      {"rotor_k_4", "bf16", QKind::RotorKOnly4},
      {"tsym3", "tsym3", QKind::TurboSym3},
  };
  for (const Ok& c : oks) {
    auto q = combo_to_kv_quant(tag(c.k), tag(c.v));
    // This has to stop the test on a refusal, because the next line dereferences the result.
    ASSERT_TRUE(q) << c.k << "/" << c.v << ": " << q.error().message();
    EXPECT_EQ(*q, c.expected) << c.k << "/" << c.v;
  }
  EXPECT_EQ(combo_to_kv_quant(tag("q8_g128"), tag("q4_g64"))->fmt(), "mixed_k8g128_v4g64");

  struct Bad {
    const char* k;
    const char* v;
    std::string message;
  };
  // The text depends on both sides: K='q2_g64' is refused one way beside a quantized V and another
  // way beside bf16. The last row shows that Auto must be replaced before pairing; arriving here
  // with it is an internal error.
  const Bad bads[] = {
      {"q2_g64", "q2_g64",
       "K='q2_g64' rejected: 2-bit K degrades attention into incoherent output. 2-bit is V-side only. Use '--ctk "
       "q8_g128 --ctv q2_g64' (asymmetric) or '--kv-bits 2' (K stays 8-bit, V=2-bit). Paired V was 'q2_g64'."},
      {"q2_g64", "bf16",
       "K='q2_g64' paired with V='bf16': no canonical KvQuant for quantized-K + bf16-V. Set V='bf16' AND K='bf16', or "
       "pick a quantized V codec."},
      {"bf16", "tq4",
       "K-side 'bf16' not paired with V='tq4'; K8V4 requires K='q8_g128' (group=128). Either set '--ctk q8_g128' or "
       "pick an affine V codec."},
      {"q4_g64", "iso_v_4",
       "K-side 'q4_g64' not paired with V='iso_v_4'; Iso4 requires K='q8_g128' (group=128). Either set '--ctk "
       "q8_g128' or pick an affine V codec."},
      {"bf16", "q4_g64",
       "K='bf16' paired with V='q4_g64': no canonical KvQuant for bf16-K + quantized-V. Use '--ctk q8_g128' (or an "
       "affine K codec) or set V='bf16' as well."},
      {"q8_g128", "rot_k", "no canonical KvQuant for K='q8_g128' V='rot_k'."},
      {"tq4", "bf16",
       "K-side rotation codec 'tq4' not implemented \xE2\x80\x94 V-side only. Try '--ctk q8_g128' (the canonical K codec "
       "for K8V4/K8V8/Planar)."},
      {"auto", "bf16", "internal: combo_to_kv_quant called with K=Auto (resolver bug)"},
  };
  for (const Bad& c : bads) {
    auto q = combo_to_kv_quant(tag(c.k), tag(c.v));
    ASSERT_FALSE(q) << c.k << "/" << c.v;
    EXPECT_EQ(q.error().message(), c.message);
  }
  // The same K codec is accepted with q4_g64 in the table above, so this refusal comes from the V
  // side's bits and group size.
  auto asym = combo_to_kv_quant(tag("rotor_k_3"), tag("q8_g64"));
  ASSERT_FALSE(asym);
  EXPECT_EQ(asym.error().kind(), ResolveError::Kind::Invalid);
  EXPECT_NE(asym.error().message().find("unsupported (v_bits=8, v_group_size=64)"), std::string::npos);
}

TEST(CacheTypeResolution, AffineInvariantsAndArchitectureRules) {
  // Both rules hold: 32 / 4 is 8, which divides 128, and the group size 64 divides 128 too.
  EXPECT_TRUE(check_affine_invariants(tag("q4_g64"), 128));
  // In whole numbers 32 / 3 is 10, and 128 leaves a remainder of 8, so the bit-packing rule fails.
  auto bits = check_affine_invariants(tag("q3_g64"), 128);
  ASSERT_FALSE(bits);
  EXPECT_EQ(bits.error().kind(), ResolveError::Kind::BitPacking);
  EXPECT_EQ(bits.error().message(),
            "MLX bit-packing rule violated: head_dim=128 not divisible by (32 / bits) where bits=3; pick a different "
            "head_dim or use a higher-bit codec (e.g. q4_g* or q8_g*).");
  // Here 96 is divisible by 8, so bit packing passes, but 96 over groups of 64 leaves 32 and the
  // group rule is the one reported.
  auto group = check_affine_invariants(tag("q4_g64"), 96);
  ASSERT_FALSE(group);
  EXPECT_EQ(group.error().kind(), ResolveError::Kind::GroupNotDividing);

  const char* moe = "Qwen3_5MoeForConditionalGeneration";
  // The rule looks at the K side: 4-bit K is refused on this architecture, while 8-bit K with the
  // same 4-bit V passes below.
  auto low = validate_resolved(moe, KvQuant::mixed(4, 4, 64, 64));
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().kind(), ResolveError::Kind::MoeKBits);
  EXPECT_NE(low.error().message().find("got K-bits=4"), std::string::npos);
  EXPECT_TRUE(validate_resolved(moe, KvQuant::mixed(8, 4, 64, 64)));
  {
    common::LogCapture capture;
    EXPECT_TRUE(validate_resolved(moe, QKind::K8V4));
    // The empty check must come before the Rotor3 call, which succeeds but leaves a warning in the
    // same capture.
    EXPECT_TRUE(capture.events().empty());
    EXPECT_TRUE(validate_resolved(moe, QKind::Rotor3));
    EXPECT_TRUE(capture.contains(common::LogLevel::Warn, "KV codec runs its encode + dequant on CPU"));
  }
  common::LogCapture capture;
  // This refusal is both logged and returned, with a kind of its own, MoeK3Bit, rather than
  // MoeKBits.
  auto tsym = validate_resolved("Qwen3VLMoeForConditionalGeneration", QKind::TurboSym3);
  ASSERT_FALSE(tsym);
  EXPECT_EQ(tsym.error().kind(), ResolveError::Kind::MoeK3Bit);
  EXPECT_NE(tsym.error().message().find("--kv-quant tsym3 is rejected"), std::string::npos);
  EXPECT_TRUE(capture.contains(common::LogLevel::Warn, "rejecting TurboSym3 (symmetric K+V 3-bit) on Qwen MoE"));
}

// Arguments left out stay empty rather than zero, so a case can stand for a checkpoint whose
// hidden size or weight bits are unknown.
KvDefaultHints hints(std::optional<uint32_t> hidden = {}, std::optional<uint8_t> bits = {}, bool moe = false,
                     bool paroquant = false) {
  KvDefaultHints h;
  h.hidden_size = hidden;
  h.weight_bits = bits;
  h.has_moe = moe;
  h.is_paroquant = paroquant;
  return h;
}

TEST(CacheTypeResolution, PerArchitectureDefaults) {
  struct Case {
    const char* arch;
    KvDefaultHints hints;
    KvQuant expected;
  };
  const char* gemma4 = "Gemma4ForConditionalGeneration";
  // The Gemma4 rows fix an inclusive threshold: 5375 gives K8V8 and 5376 gives Planar, unless
  // has_moe is set, which returns to K8V8. An unknown size also gives K8V8. The Qwen3VLMoe row
  // gets None with has_moe false, so its name alone decides.
  const Case cases[] = {
      {"Qwen3ForCausalLM", hints({}, 2), KvQuant::mixed(8, 4, 64, 64)},
      {"Qwen3ForCausalLM", hints({}, 4), QKind::K8V8},
      {"Gemma3ForConditionalGeneration", hints(), QKind::Planar},
      {gemma4, hints(2560), QKind::K8V8},
      {gemma4, hints(2560, {}, false, true), QKind::K8V4},
      {gemma4, hints(2561), QKind::K8V8},
      {gemma4, hints(5375), QKind::K8V8},
      {gemma4, hints(5376), QKind::Planar},
      {gemma4, hints(5376, {}, true), QKind::K8V8},
      {gemma4, hints(), QKind::K8V8},
      {"Gemma4UnifiedForConditionalGeneration", hints(6000), QKind::Planar},
      {"Qwen3_5ForConditionalGeneration", hints({}, {}, false, true), QKind::K8V4},
      {"Qwen3_5ForConditionalGeneration", hints(), QKind::K8V8},
      {"Qwen3VLMoeForConditionalGeneration", hints(), QKind::None},
      {"(empty)", hints(), QKind::K8V8},
  };
  for (const Case& c : cases) EXPECT_EQ(KvCacheBuilder::resolve_default(c.arch, c.hints), c.expected) << c.arch;
}

TEST(CacheTypeResolution, CapacityAndCeiling) {
  using P = std::pair<uint32_t, uint32_t>;
  // The first member is the smaller of 4096 and the ceiling. The ceiling is the requested length
  // capped by the second argument: 65536 against 32768 gives 32768. With no request it stays at
  // 4096 even if the cap is higher, and a cap of 0 does not limit anything.
  EXPECT_EQ(kv_max_seq_and_ceiling(16384, 40960), P(4096, 16384));
  EXPECT_EQ(kv_max_seq_and_ceiling(2048, 40960), P(2048, 2048));
  EXPECT_EQ(kv_max_seq_and_ceiling(65536, 32768), P(4096, 32768));
  EXPECT_EQ(kv_max_seq_and_ceiling(std::nullopt, 32768), P(4096, 4096));
  EXPECT_EQ(kv_max_seq_and_ceiling(std::nullopt, 2048), P(2048, 2048));
  EXPECT_EQ(kv_max_seq_and_ceiling(8192, 0), P(4096, 8192));
  common::LogCapture capture;
  EXPECT_EQ(kv_max_seq_and_ceiling(0, 0), P(4096, 4096));
  EXPECT_TRUE(capture.contains(common::LogLevel::Warn, "max_ctx_override <= 0 treated as unset"));
}

}  // namespace

namespace {

// Allows a whole quant and single sides to be set together, a combination the resolver has to
// refuse.
KvChoice pick(std::optional<KvQuant> quant, std::optional<CacheType> k, std::optional<CacheType> v) {
  KvChoice choice;
  choice.kv_quant = quant;
  choice.k = k;
  choice.v = v;
  return choice;
}

TEST(CacheTypeResolution, CommandLineOrder) {
  const char* qwen = "Qwen3ForCausalLM";
  KvDefaultHints plain;
  // The default head_dim of 128 is a power of two and a multiple of 64 and 128, so a case fails on
  // head_dim only when its codec or its own value causes it.
  auto resolve = [&](KvChoice choice, std::optional<uint64_t> head_dim = 128) {
    return resolve_kv_choice(qwen, plain, choice, head_dim);
  };
  EXPECT_EQ(*resolve(pick(std::nullopt, std::nullopt, std::nullopt)), KvQuant(QKind::K8V8));
  EXPECT_EQ(*resolve(pick(KvQuant(QKind::None), std::nullopt, std::nullopt)), KvQuant(QKind::None));
  // A whole quant excludes per-side tags even when they agree: bf16 on both sides resolves to None
  // by itself.
  EXPECT_FALSE(resolve(pick(KvQuant(QKind::None), tag("bf16"), std::nullopt)));
  // A missing side comes from the default (K8V8: q8_g128 on both sides).
  EXPECT_EQ(*resolve(pick(std::nullopt, std::nullopt, tag("q4_g64"))), KvQuant::mixed(8, 4, 128, 64));
  EXPECT_EQ(*resolve(pick(std::nullopt, tag("bf16"), tag("bf16"))), KvQuant(QKind::None));
  struct Refusal {
    KvChoice choice;
    std::optional<uint64_t> head_dim;
    ResolveError::Kind kind;
  };
  // Each row is built to reach one particular check. In the rot_k row 96 is a multiple of the
  // group size 32, so what remains wrong is that it is not a power of two.
  const Refusal refusals[] = {
      {pick(std::nullopt, tag("bf16"), std::nullopt), std::nullopt, ResolveError::Kind::HeadDimUnknown},
      {pick(std::nullopt, tag("planar3"), std::nullopt), 128, ResolveError::Kind::KRotationNotImplemented},
      {pick(std::nullopt, tag("rot_k"), tag("q4_g32")), 96, ResolveError::Kind::RotKNeedsPowerOfTwo},
      {pick(std::nullopt, std::nullopt, tag("rot_k")), 128, ResolveError::Kind::RotKOnV},
      {pick(std::nullopt, std::nullopt, tag("q3_g64")), 128, ResolveError::Kind::BitPacking},
      {pick(std::nullopt, std::nullopt, tag("tq4")), 64, ResolveError::Kind::Tq4HeadDim},
  };
  for (const Refusal& r : refusals) {
    auto out = resolve(r.choice, r.head_dim);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), r.kind) << out.error().message();
  }
}

}  // namespace
