/*
 * Fixes the text form of the KV quantization types: parsing, canonical formatting, the cache salt
 * made from the canonical text, and the exact wording of every refusal listed here. The tests lean
 * on one another: the round trip shows that parser and formatter agree, while literal texts and
 * salts catch both drifting together. The last test covers the estimate of resident bytes,
 * including its behaviour when the product no longer fits in 64 bits.
 */
#include "tessel/kv-quant/quant.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace tessel::kv_quant;
using Kind = KvQuant::Kind;

// A text that parses unexpectedly comes back as "ok: " and its canonical form, so a failing
// comparison shows what was accepted and error() is never asked of a success.
std::string parse_message(std::string_view text) {
  auto parsed = kv_quant_from_str(text);
  return parsed ? "ok: " + parsed->fmt() : parsed.error().message();
}

TEST(KvQuant, EveryCanonicalTextRoundTrips) {
  std::vector<KvQuant> values;
  for (Kind kind : all_kv_quant_kinds()) {
    // These four kinds carry bit widths and group sizes, so a bare kind isn't a complete value;
    // they are added below with explicit numbers.
    if (kind == Kind::Mixed || kind == Kind::RotK || kind == Kind::RotorK3Asym || kind == Kind::RotorK4Asym) continue;
    values.emplace_back(kind);
  }
  values.push_back(KvQuant::mixed(8, 4, 64, 32));
  values.push_back(KvQuant::mixed(16, 4, 64, 64));
  values.push_back(KvQuant::rot_k(4, 64));
  values.push_back(KvQuant::rotor_k_asym(Kind::RotorK4Asym, 2, 64));
  values.push_back(KvQuant::rotor_k_asym(Kind::RotorK3Asym, 4, 128));
  // Sets drop duplicates, so a size equal to the number of values proves that no two of them share
  // a text or a salt.
  std::set<std::string> texts;
  std::set<uint64_t> salts;
  for (const KvQuant& value : values) {
    auto parsed = kv_quant_from_str(value.fmt());
    ASSERT_TRUE(parsed) << value.fmt();
    EXPECT_EQ(*parsed, value) << value.fmt();
    texts.insert(value.fmt());
    salts.insert(value.cache_key_salt());
  }
  EXPECT_EQ(texts.size(), values.size());
  EXPECT_EQ(salts.size(), values.size());
  // Literal texts are needed as well, since the round trip would still pass if formatter and
  // parser changed in the same way.
  EXPECT_EQ(KvQuant::mixed(8, 4, 64, 32).fmt(), "mixed_k8g64_v4g32");
  EXPECT_EQ(KvQuant::rot_k(4, 64).fmt(), "rot_k_v4g64");
  EXPECT_EQ(KvQuant::rotor_k_asym(Kind::RotorK4Asym, 2, 64).fmt(), "rotor_k_4_asym_v2_g64");
  EXPECT_EQ(KvQuant(Kind::RotorKOnly4).fmt(), "k_rotor4");
  EXPECT_EQ(KvQuant(Kind::TurboSym3).debug(), "TurboSym3");
  EXPECT_EQ(KvQuant::mixed(8, 4, 64, 64).debug(), "Mixed { k_bits: 8, v_bits: 4, k_group_size: 64, v_group_size: 64 }");
  EXPECT_EQ(KvQuant::rot_k(4, 64).debug(), "RotK { v_bits: 4, v_group_size: 64 }");
}

// The refusal of an unknown text lists every type a user can type; a new type must join it.
TEST(KvQuant, TheUnknownTypeMessageNamesEveryType) {
  const std::string message = kv_quant_from_str("nope").error().message();
  for (Kind kind : all_kv_quant_kinds()) {
    const std::string text = KvQuant(kind).fmt();
    if (!kv_quant_from_str(text)) continue;  // the payload types, listed by their forms
    // The leading space and trailing comma force a whole-name match: " planar," isn't satisfied by
    // planar3 or planar_k.
    EXPECT_NE(message.find(" " + text + ","), std::string::npos) << text;
  }
}

TEST(KvQuant, SaltIsFnv1aOfTheCanonicalText) {
  EXPECT_EQ(KvQuant(Kind::K8V4).cache_key_salt(), 0x45356bd62f54b55cULL);
  EXPECT_EQ(KvQuant(Kind::None).cache_key_salt(), 0x3c0d17bad169557bULL);
  // An alias must give the salt of the type it stands for, because the hash runs over the
  // canonical text and not over what the user typed.
  EXPECT_EQ(kv_quant_from_str("bf16")->cache_key_salt(), KvQuant(Kind::None).cache_key_salt());
  // The payload is part of the canonical text, so a different V group size alone has to change the
  // salt.
  EXPECT_NE(KvQuant::mixed(8, 4, 64, 64).cache_key_salt(), KvQuant::mixed(8, 4, 64, 32).cache_key_salt());
}

TEST(KvQuant, AliasesAndPayloads) {
  struct Case {
    const char* text;
    KvQuant expected;
  };
  const Case cases[] = {
      {"bf16", Kind::None},
      {"f16", Kind::None},
      {"none", Kind::None},
      {"rotor_v_3", Kind::Rotor3},
      {"rotor_v_4", Kind::Rotor4},
      {"mixed_k8g64_v4g64", KvQuant::mixed(8, 4, 64, 64)},
      {"mixed_k+8g64_v4g64", KvQuant::mixed(8, 4, 64, 64)},
      {"rot_k_v4g64", KvQuant::rot_k(4, 64)},
      {"rotor_k_3_asym_v4_g64", KvQuant::rotor_k_asym(Kind::RotorK3Asym, 4, 64)},
  };
  for (const Case& c : cases) {
    auto parsed = kv_quant_from_str(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
  // A plus sign before a number is accepted but doesn't survive formatting, so both spellings end
  // up with one canonical text.
  EXPECT_EQ(kv_quant_from_str("mixed_k+8g64_v4g64")->fmt(), "mixed_k8g64_v4g64");
}

TEST(KvQuant, RefusalsCarryTheirTexts) {
  // Starts with the closing quote, so that the prefix, the rejected text and this tail join into
  // the complete message.
  const std::string unknown_tail =
      "' \xE2\x80\x94 valid: none, k8v4, k8v8, planar, planar3, planar_k, k8vturbo3, k8vturbo3tcq, k8vturbo2tcq, tsym3, "
      "tsym4, k8vturbo2, iso3, iso4, iso3_sym, iso4_sym, k_iso3, k_iso4, rotor3, rotor4, rotor3_sym, rotor4_sym, "
      "k_rotor3, k_rotor4, rotor_k_3_asym_v<vb>_g<vg>, rotor_k_4_asym_v<vb>_g<vg>, rot_k_tq4v, rot_k_v<vb>g<vg>, "
      "mixed_k<kb>g<kg>_v<vb>g<vg>";
  struct Case {
    const char* text;
    std::string message;
  };
  const std::string pair_reason =
      "unsupported (v_bits=3, v_group_size=32) for RotorK*Asym; valid V codecs: q4_g128, q4_g64, q4_g32, q3_g64, "
      "q2_g64 (TurboQuant V) (v_group_size is layout-tag-only \xE2\x80\x94 TurboQuant V uses GROUP_SIZE=32 "
      "regardless). For bf16 V use --kv-quant k_rotor3 / k_rotor4; for rotor V use --kv-quant rotor3_sym / "
      "rotor4_sym.";
  // Names match exactly, including case and surrounding spaces. Once a text starts with mixed_,
  // its errors name the part that failed; an incomplete rot_k form such as rot_k_v4 is simply
  // unknown. The mixed tail is split at its first underscore, so mixed_k8g64_v4g64_x leaves
  // v4g64_x as the V side and fails on the digits 64_x. Bits are checked before the group size,
  // which is why rot_k_v0g0 complains about bits.
  const Case cases[] = {
      {"", "unknown KvQuant '" + unknown_tail},
      {"K8V4", "unknown KvQuant 'K8V4" + unknown_tail},
      {" k8v4", "unknown KvQuant ' k8v4" + unknown_tail},
      {"k8v4 ", "unknown KvQuant 'k8v4 " + unknown_tail},
      {"mixed", "unknown KvQuant 'mixed" + unknown_tail},
      {"rot_k_v4", "unknown KvQuant 'rot_k_v4" + unknown_tail},
      {"rot_k_vg64", "unknown KvQuant 'rot_k_vg64" + unknown_tail},
      {"rot_k_v4g", "unknown KvQuant 'rot_k_v4g" + unknown_tail},
      {"rotor_k_5_asym_v4_g64", "unknown KvQuant 'rotor_k_5_asym_v4_g64" + unknown_tail},
      {"mixed_", "invalid Mixed KvQuant 'mixed_': missing '_' between K-side and V-side"},
      {"mixed_k8g64", "invalid Mixed KvQuant 'mixed_k8g64': missing '_' between K-side and V-side"},
      {"mixed_k8g64_v4", "invalid Mixed KvQuant 'mixed_k8g64_v4': missing 'g' separator in 'v4'"},
      {"mixed_q8g64_v4g64", "invalid Mixed KvQuant 'mixed_q8g64_v4g64': expected 'k' prefix in 'q8g64'"},
      {"mixed_k300g64_v4g64",
       "invalid Mixed KvQuant 'mixed_k300g64_v4g64': bad bits in 'k300g64': number too large to fit in target type"},
      {"mixed_k8g64_v4g64_x",
       "invalid Mixed KvQuant 'mixed_k8g64_v4g64_x': bad group_size in 'v4g64_x': invalid digit found in string"},
      {"mixed_k8g_v4g64", "invalid Mixed KvQuant 'mixed_k8g_v4g64': bad group_size in 'k8g': cannot parse integer "
                          "from empty string"},
      // Zero or unsupported layouts would reach the codec's divisions.
      {"mixed_k0g64_v4g64",
       "invalid Mixed KvQuant 'mixed_k0g64_v4g64': K side: bits=0 out of range (valid: 2, 3, 4, 5, 6, 8, or 16 for "
       "bf16)"},
      {"mixed_k8g64_v4g0",
       "invalid Mixed KvQuant 'mixed_k8g64_v4g0': V side: group_size=0 out of range (valid: 32, 64, 128)"},
      {"mixed_k9g64_v4g64",
       "invalid Mixed KvQuant 'mixed_k9g64_v4g64': K side: bits=9 out of range (valid: 2, 3, 4, 5, 6, 8, or 16 for "
       "bf16)"},
      {"rot_k_v0g0",
       "invalid RotK KvQuant 'rot_k_v0g0': V side: bits=0 out of range (valid: 2, 3, 4, 5, 6, 8, or 16 for bf16)"},
      {"rot_k_v4g48", "invalid RotK KvQuant 'rot_k_v4g48': V side: group_size=48 out of range (valid: 32, 64, 128)"},
      {"rotor_k_4_asym_v3_g32", "invalid RotorK*Asym KvQuant 'rotor_k_4_asym_v3_g32': " + pair_reason},
      {"rotor_k_3_asym_", "invalid RotorK*Asym KvQuant 'rotor_k_3_asym_': expected 'v' prefix in ''"},
      {"rotor_k_3_asym_v4g64", "invalid RotorK*Asym KvQuant 'rotor_k_3_asym_v4g64': missing '_g' separator in 'v4g64'"},
      {"rotor_k_3_asym_v-4_g64",
       "invalid RotorK*Asym KvQuant 'rotor_k_3_asym_v-4_g64': bad v_bits in 'v-4_g64': invalid digit found in string"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_message(c.text), c.message) << c.text;
}

TEST(KvQuant, SizeEstimate) {
  struct Case {
    KvQuant quant;
    uint64_t bytes;
  };
  // The figures are for one head of 128 values at a single position and split into a K and a V
  // part. An unquantized side takes 128 x 2 = 256 bytes, so None is 512. Iso3Sym is 2 x 772 =
  // 1544, and IsoKOnly3 is 772 + 256 = 1028.
  const Case cases[] = {
      {Kind::None, 512},
      {Kind::K8V4, 736},
      {Kind::K8V8, 800},
      {Kind::TurboSym3, 640},
      {Kind::PlanarK, 592},
      {Kind::Iso3Sym, 1544},
      {Kind::Iso3, 1428},
      {Kind::IsoKOnly3, 1028},
      {Kind::Rotor3Sym, 696},
      {Kind::Rotor3, 1004},
      {Kind::RotorKOnly3, 604},
      {KvQuant::rotor_k_asym(Kind::RotorK3Asym, 4, 64), 940},
      {KvQuant::rotor_k_asym(Kind::RotorK3Asym, 16, 64), 860},
      {KvQuant::mixed(16, 4, 64, 64), 592},
  };
  for (const Case& c : cases) EXPECT_EQ(c.quant.estimated_resident_bytes_per_layer(1, 128, 1), c.bytes) << c.quant.fmt();
  // The estimate grows linearly with positions and heads: 736 x 4096 x 8 = 24117248.
  EXPECT_EQ(KvQuant(Kind::K8V4).estimated_resident_bytes_per_layer(4096, 128, 8), 24117248u);
  EXPECT_EQ(KvQuant(Kind::Rotor3Sym).estimated_resident_bytes_per_layer(1, 3, 1), 24u);
  EXPECT_EQ(KvQuant(Kind::Iso3Sym).estimated_resident_bytes_per_layer(1, 3, 1), 8u);
  for (Kind kind : all_kv_quant_kinds()) {
    // 2^62 x 128 x 8 is 2^72, and unsigned 64-bit arithmetic would wrap that to 0, making a huge
    // request look free. The estimate must stop at UINT64_MAX instead, for bare payload kinds too.
    KvQuant q(kind);
    EXPECT_EQ(q.estimated_resident_bytes_per_layer(uint64_t{1} << 62, 128, 8), UINT64_MAX) << q.debug();
  }
}

}  // namespace
