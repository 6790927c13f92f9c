/*
 * Everything about a tag comes from one table: parsing scans it, the accessors read it, and the
 * pairing step looks up which V codecs go with an 8-bit K. A user's choice runs through
 * resolve_kv_choice, which checks the given sides against head_dim, fills open sides from the
 * architecture's default, pairs the two tags into a KvQuant and lets the architecture refuse it.
 * The order matters, because the pairing step expects no Auto and does not look at head_dim.
 * Failures travel back as ResolveError values with the full user-facing text; warnings go to the
 * log and do not stop the load.
 */
#include "tessel/models/kv_cache/kv_cache.h"

#include <array>

#include "common/enum_rows.h"
#include "common/json_record.h"
#include "common/log.h"
#include "tessel/core/kernel_switches.h"
#include "tessel/kv-quant/kind_traits.h"
#include "tessel/models/family/family.h"

namespace tessel::models::kv_cache {
namespace {

using Tag = CacheType::Tag;
using QKind = KvQuant::Kind;

// Spelled as UTF-8 bytes, so the text does not depend on the encoding the source is read in.
constexpr const char* kEmDash = "\xE2\x80\x94";
constexpr const char* kTarget = "tessel_models::kv_cache";

// One row per tag: its canonical text, the affine layout when it has one, whether it names a
// V-only rotation codec, and the cache type it gives as V beside K q8_g128 when it pairs so.
struct TagRow {
  Tag tag;
  const char* text;
  uint8_t bits = 0;  // 0 for the non-affine tags
  uint16_t group = 0;
  bool v_rotation = false;
  std::optional<QKind> q8_pairing = std::nullopt;
};

// Planar3 has a V pairing but leaves v_rotation false, so is_v_rotation does not cover it as a K
// tag. resolve_kv_choice therefore names it separately, and combo_to_kv_quant turns it down
// further on with a different message.
constexpr TagRow kTagRows[] = {
    {Tag::Auto, "auto"},
    {Tag::Bf16, "bf16"},
    {Tag::Q8G128, "q8_g128", 8, 128},
    {Tag::Q8G64, "q8_g64", 8, 64},
    {Tag::Q8G32, "q8_g32", 8, 32},
    {Tag::Q6G64, "q6_g64", 6, 64},
    {Tag::Q5G64, "q5_g64", 5, 64},
    {Tag::Q4G128, "q4_g128", 4, 128},
    {Tag::Q4G64, "q4_g64", 4, 64},
    {Tag::Q4G32, "q4_g32", 4, 32},
    {Tag::Q3G64, "q3_g64", 3, 64},
    {Tag::Q2G64, "q2_g64", 2, 64},
    {Tag::Tq4, "tq4", 0, 0, true, QKind::K8V4},
    {Tag::Planar4, "planar4", 0, 0, true, QKind::Planar},
    {Tag::PlanarK4, "planar_k4"},
    {Tag::RotK, "rot_k"},
    {Tag::Planar3, "planar3", 0, 0, false, QKind::Planar3},
    {Tag::IsoV3, "iso_v_3", 0, 0, true, QKind::Iso3},
    {Tag::IsoV4, "iso_v_4", 0, 0, true, QKind::Iso4},
    {Tag::RotorV3, "rotor_v_3", 0, 0, true, QKind::Rotor3},
    {Tag::RotorV4, "rotor_v_4", 0, 0, true, QKind::Rotor4},
    {Tag::K8VTurbo3Tcq, "k8v_turbo_3_tcq", 0, 0, true, QKind::K8VTurbo3Tcq},
    {Tag::K8VTurbo2Tcq, "k8v_turbo_2_tcq", 0, 0, true, QKind::K8VTurbo2Tcq},
    {Tag::IsoK3, "iso_k_3"},
    {Tag::IsoK4, "iso_k_4"},
    {Tag::RotorK3, "rotor_k_3"},
    {Tag::RotorK4, "rotor_k_4"},
    {Tag::Tsym3, "tsym3"},
};

// A tag appended to the enum needs its row here, and both this bound and kTagCount moved to the
// new last enumerator; otherwise all() would leave it out.
static_assert(common::rows_follow_enum(kTagRows, &TagRow::tag, Tag::Tsym3),
              "kTagRows holds one row per CacheType::Tag, in declaration order");

const TagRow& tag_row(Tag tag) { return common::row_of(kTagRows, tag); }

// Casting the index to a Tag works because the enumerators carry no explicit values and so run
// from 0 without gaps. The array has static storage, which keeps the span returned by all() valid
// for the whole run.
constexpr auto kAllTags = [] {
  std::array<CacheType, CacheType::kTagCount> tags{};
  for (size_t i = 0; i < tags.size(); ++i) tags[i] = CacheType(static_cast<Tag>(i));
  return tags;
}();

std::string q(std::string_view text) { return "'" + std::string(text) + "'"; }

bool is_v_rotation(Tag tag) { return tag_row(tag).v_rotation; }

common::Unexpected<ResolveError> invalid(std::string text) { return common::fail(ResolveError::invalid(std::move(text))); }

void warn_arch(const char* message, std::string_view arch, const KvQuant& quant,
               std::optional<std::string_view> reason = std::nullopt) {
  // The cache type is logged in its fmt() form, the same text the refusal messages quote; the
  // reason field is added only when the caller gives one.
  std::vector<common::LogField> fields = {{"arch", std::string(arch)}, {"kv_quant", quant.fmt()}};
  if (reason) fields.push_back({"reason", std::string(*reason)});
  common::log(common::LogLevel::Warn, kTarget, message, std::move(fields));
}

}  // namespace

std::string_view CacheType::tag() const { return tag_row(tag_).text; }

std::optional<uint8_t> CacheType::bits() const {
  const TagRow& row = tag_row(tag_);
  return row.bits ? std::optional<uint8_t>(row.bits) : std::nullopt;
}

// Tests bits rather than group, so bits() and group_size() are present or absent together. Code
// that has checked is_affine() relies on this when it dereferences both.
std::optional<uint16_t> CacheType::group_size() const {
  const TagRow& row = tag_row(tag_);
  return row.bits ? std::optional<uint16_t>(row.group) : std::nullopt;
}

namespace cache_type {

std::span<const CacheType> all() { return kAllTags; }

// A NotImplemented text is already a full explanation and passes through as it is; for Unknown the
// text is just the tag, and the sentence is built around it here.
std::string ParseError::message() const {
  if (kind_ == Kind::NotImplemented) return text_;
  return "unknown cache type '" + text_ + "' " + kEmDash + " run `tessel info --list-cache-types` for valid tags";
}

std::string ParseError::debug(bool alternate) const {
  const std::string quoted = common::json::debug_quoted(text_);
  const char* name = kind_ == Kind::Unknown ? "Unknown" : "NotImplemented";
  if (alternate) return std::string(name) + "(\n    " + quoted + ",\n)";
  return std::string(name) + "(" + quoted + ")";
}

// Looks in three tables in turn: canonical names, aliases, then names from llama.cpp that are
// recognised only to explain what to use instead. An alias is not remembered: "f16" yields Bf16,
// whose tag() prints "bf16". The word "auto" parses like any other tag, while "Q8_G128" fails as
// Unknown because the comparison respects case.
common::Result<CacheType, ParseError> parse(std::string_view tag) {
  for (const TagRow& row : kTagRows)
    if (tag == row.text) return CacheType(row.tag);
  struct Alias {
    const char* text;
    Tag tag;
  };
  static constexpr Alias kAliases[] = {
      {"f16", Tag::Bf16},          {"none", Tag::Bf16},         {"iso3", Tag::IsoV3},
      {"iso4", Tag::IsoV4},        {"rotor3", Tag::RotorV3},    {"rotor4", Tag::RotorV4},
      {"k_iso3", Tag::IsoK3},      {"k_iso4", Tag::IsoK4},      {"k_rotor3", Tag::RotorK3},
      {"k_rotor4", Tag::RotorK4},  {"turbo4", Tag::Tq4},        {"planar_3", Tag::Planar3},
      {"turbo3_tcq", Tag::K8VTurbo3Tcq}, {"turbo2_tcq", Tag::K8VTurbo2Tcq},
  };
  for (const Alias& alias : kAliases)
    if (tag == alias.text) return CacheType(alias.tag);
  struct Legacy {
    const char* tag;
    const char* text;
  };
  // These names fail with NotImplemented rather than Unknown, so the user sees a replacement tag
  // instead of a hint to list the valid ones. Each replacement named here has to remain a row of
  // kTagRows.
  static constexpr Legacy kLegacy[] = {
      {"q8_0", "q8_0 is a llama.cpp legacy block-32 codec (fp16 per-block scale) not implemented in tessel. Use q8_g32 "
               "for block=32 fidelity, or q8_g128 (faster tessel default)."},
      {"q4_0", "q4_0 is a llama.cpp legacy block-32 codec (fp16 per-block scale) not implemented in tessel. Use q4_g32 "
               "for block=32 fidelity, or q4_g64 (tessel default group)."},
      {"q4_1", "q4_1 is a llama.cpp legacy block-32 codec with per-block min/max not implemented in tessel. Use q4_g32 "
               "as the closest tessel equivalent."},
      {"q5_0", "q5_0 is a llama.cpp legacy block-32 codec (fp16 per-block scale) not implemented in tessel. Use q5_g64 "
               "(no g32 5-bit codec today; note the granularity difference)."},
      {"q5_1", "q5_1 is a llama.cpp legacy block-32 codec with per-block min/max not implemented in tessel. Use q5_g64 "
               "as the closest tessel equivalent."},
      {"iq4_nl", "iq4_nl is a llama.cpp legacy non-linear 4-bit codec not implemented in tessel. Use q4_g64 as the "
                 "closest tessel equivalent."},
  };
  for (const Legacy& legacy : kLegacy)
    if (tag == legacy.tag) return common::fail(ParseError::not_implemented(legacy.text));
  return common::fail(ParseError::unknown(tag));
}

}  // namespace cache_type

ResolveError ResolveError::head_dim_unknown() {
  return {Kind::HeadDimUnknown,
          "head_dim is not declared by the model config and could not be derived; the resolver refuses to guess. "
          "Either set `--kv-quant` (preset path) or report this model so its loader can populate "
          "ModelConfig::head_dim()."};
}
ResolveError ResolveError::k_rotation_not_implemented(std::string_view tag) {
  return {Kind::KRotationNotImplemented, "K-side rotation codec " + q(tag) + " not implemented " + kEmDash +
                                             " V-side only. Try '--ctk q8_g128' (the canonical K codec for "
                                             "K8V4/K8V8/Planar)."};
}
ResolveError ResolveError::rot_k_needs_power_of_two(uint64_t head_dim) {
  return {Kind::RotKNeedsPowerOfTwo, "rot_k requires a power-of-two head_dim (Walsh-Hadamard rotation); got head_dim=" +
                                         std::to_string(head_dim) + ". Use '--ctk q8_g128' for this head_dim."};
}
ResolveError ResolveError::rot_k_on_v() {
  return {Kind::RotKOnV,
          "rot_k is a K-side rotation codec and cannot be used on V. Use '--ctk rot_k' with an affine V codec (e.g. "
          "'--ctv q4_g64' or '--ctv tq4')."};
}
ResolveError ResolveError::tq4_head_dim(uint64_t head_dim) {
  return {Kind::Tq4HeadDim, "tq4 requires head_dim \xE2\x88\x88 {128, 256}; got head_dim=" + std::to_string(head_dim) +
                                ". Try '--ctv q4_g64' or '--ctv planar4' instead."};
}
ResolveError ResolveError::group_not_dividing(uint64_t head_dim, uint64_t group_size) {
  return {Kind::GroupNotDividing, "head_dim=" + std::to_string(head_dim) + " not divisible by group_size=" +
                                      std::to_string(group_size) +
                                      " (affine codec invariant); pick a codec whose group divides head_dim (e.g. "
                                      "q*_g32 or q*_g128 if applicable)."};
}
ResolveError ResolveError::bit_packing(uint64_t bits, uint64_t head_dim) {
  return {Kind::BitPacking, "MLX bit-packing rule violated: head_dim=" + std::to_string(head_dim) +
                                " not divisible by (32 / bits) where bits=" + std::to_string(bits) +
                                "; pick a different head_dim or use a higher-bit codec (e.g. q4_g* or q8_g*)."};
}
ResolveError ResolveError::moe_k_bits(uint64_t k_bits) {
  return {Kind::MoeKBits, "Qwen MoE family requires K-side bits >= 8 (PPL disaster on K<8); got K-bits=" +
                              std::to_string(k_bits) +
                              ". Try '--ctk q8_g128' or '--ctk q8_g64' or use '--kv-quant k8v8' preset."};
}
ResolveError ResolveError::moe_planar_k() {
  return {Kind::MoePlanarK,
          "K-side 4-bit on Qwen MoE is PPL-disaster: --kv-quant planar_k (and '--ctk planar_k4') are rejected for "
          "Qwen3.5/3.6 MoE. Use '--kv-quant k8v8' or '--kv-quant planar' (V-side rotation; K stays 8-bit)."};
}
ResolveError ResolveError::moe_iso_k(const KvQuant& quant) {
  // The literal is split after the last escape because a hex escape takes in as many hex digits as
  // follow; joined up, the 4 of "4-bit" would become part of it.
  return {Kind::MoeIsoK, "K-side \xE2\x89\xA4" "4-bit on Qwen MoE is PPL-disaster: --kv-quant " + quant.fmt() +
                             " (and the matching '--ctk iso_k_*' selector) is rejected for Qwen3.5/3.6 MoE. Use "
                             "'--kv-quant k8v8' (K stays 8-bit) or a V-only iso variant ('--kv-quant iso3' / "
                             "'--kv-quant iso4')."};
}
ResolveError ResolveError::moe_rotor_k(const KvQuant& quant) {
  return {Kind::MoeRotorK, "K-side \xE2\x89\xA4" "4-bit on Qwen MoE is PPL-disaster: --kv-quant " + quant.fmt() +
                               " is rejected for Qwen3.5/3.6 MoE. Use '--kv-quant k8v8' (K stays 8-bit) or a V-only "
                               "rotor variant ('--kv-quant rotor3' / '--kv-quant rotor4')."};
}
ResolveError ResolveError::moe_k3_bit(const KvQuant& quant) {
  return {Kind::MoeK3Bit, "K-side 3-bit on Qwen MoE is PPL-disaster: --kv-quant " + quant.fmt() +
                              " is rejected for Qwen3.5/3.6 MoE. Use '--kv-quant k8v8' (K stays 8-bit) or "
                              "'--kv-quant k8vturbo3' (K=8-bit, V=turbo3)."};
}

// The K tags with partners of their own (planar_k4, iso_k, rotor_k, tsym3, rot_k) are settled
// first, and each of those branches returns. The general rules for bf16, fixed pairings and affine
// sides come after them and may assume an ordinary K. Moving a general rule up would refuse valid
// pairs or change which message the user gets.
common::Result<KvQuant, ResolveError> combo_to_kv_quant(CacheType k, CacheType v) {
  const Tag kt = k.value();
  const Tag vt = v.value();
  const std::string ks(k.tag());
  const std::string vs(v.tag());
  if (kt == Tag::Auto) return invalid("internal: combo_to_kv_quant called with K=Auto (resolver bug)");
  if (is_v_rotation(kt)) return common::fail(ResolveError::k_rotation_not_implemented(ks));
  // Tested after the K rotation check, so a V-only codec given as K is reported as such even while
  // V is still open.
  if (vt == Tag::Auto) return invalid("internal: combo_to_kv_quant called with V=Auto (resolver bug)");
  if (vt == Tag::PlanarK4)
    return invalid("V='planar_k4' rejected: planar_k4 is a K-side codec (opt-in via '--ctk planar_k4'). For V-side "
                   "PlanarQuant use '--ctv planar4'.");
  if (kt == Tag::PlanarK4) {
    if (vt == Tag::Bf16) return KvQuant(QKind::PlanarK);
    return invalid("K='planar_k4' requires V='bf16' (PlanarK pairs 4-bit rotation K with full-precision V). Got V=" +
                   q(vs) + ". Use '--ctk planar_k4 --ctv bf16' (or '--kv-quant planar_k').");
  }
  if (kt == Tag::IsoK3 || kt == Tag::IsoK4) {
    const bool three = kt == Tag::IsoK3;
    if (vt == Tag::Bf16) return KvQuant(three ? QKind::IsoKOnly3 : QKind::IsoKOnly4);
    // Symmetric means the same width on both sides: iso_k_3 with iso_v_3 gives Iso3Sym, while
    // iso_k_3 with iso_v_4 falls through to the refusal.
    if (vt == (three ? Tag::IsoV3 : Tag::IsoV4)) return KvQuant(three ? QKind::Iso3Sym : QKind::Iso4Sym);
    const std::string n = three ? "3" : "4";
    return invalid("K='iso_k_" + n + "' requires V='iso_v_" + n + "' (symmetric \xE2\x86\x92 Iso" + n +
                   "Sym) or V='bf16' (K-only \xE2\x86\x92 IsoKOnly" + n + "). Got V=" + q(vs) +
                   ". Use '--kv-quant iso" + n + "_sym' or '--kv-quant k_iso" + n + "'.");
  }
  if (vt == Tag::IsoK3 || vt == Tag::IsoK4)
    return invalid("V=" + q(vs) + " rejected: " + q(vs) +
                   " is a K-side codec. For V-side IsoQuant use '--ctv iso_v_3' / '--ctv iso_v_4'.");
  if (kt == Tag::RotorK3 || kt == Tag::RotorK4) {
    const bool three = kt == Tag::RotorK3;
    if (vt == Tag::Bf16) return KvQuant(three ? QKind::RotorKOnly3 : QKind::RotorKOnly4);
    if (vt == (three ? Tag::RotorV3 : Tag::RotorV4)) return KvQuant(three ? QKind::Rotor3Sym : QKind::Rotor4Sym);
    if (v.is_affine()) {
      // Which affine V layouts a rotor K may take is decided in kv_quant; its error text is passed
      // on unchanged as an Invalid error.
      if (auto valid = kv_quant::validate_rotor_k_asym_v(*v.bits(), *v.group_size()); !valid)
        return invalid(std::move(valid).error());
      return KvQuant::rotor_k_asym(three ? QKind::RotorK3Asym : QKind::RotorK4Asym, *v.bits(), *v.group_size());
    }
    const std::string n = three ? "3" : "4";
    return invalid("K='rotor_k_" + n + "' requires V='rotor_v_" + n + "' (symmetric \xE2\x86\x92 Rotor" + n +
                   "Sym), V='bf16' (K-only \xE2\x86\x92 RotorKOnly" + n +
                   "), or an affine V codec (q4_g128, q4_g64, q4_g32, q3_g64, q2_g64) \xE2\x86\x92 RotorK" + n +
                   "Asym. Got V=" + q(vs) + ".");
  }
  if (kt == Tag::Tsym3) {
    if (vt == Tag::Tsym3) return KvQuant(QKind::TurboSym3);
    return invalid("K='tsym3' requires V='tsym3' (TurboSym3 is symmetric K+V). Got V=" + q(vs) +
                   ". Use '--kv-quant tsym3' or '--ctk tsym3 --ctv tsym3'.");
  }
  // K='tsym3' has returned by now, so V='tsym3' here means the K side is something else.
  if (vt == Tag::Tsym3)
    return invalid("V='tsym3' requires K='tsym3' (TurboSym3 is symmetric K+V). Got K=" + q(ks) +
                   ". Use '--kv-quant tsym3' or '--ctk tsym3 --ctv tsym3'.");
  if (vt == Tag::RotorK3 || vt == Tag::RotorK4)
    return invalid("V=" + q(vs) + " rejected: " + q(vs) +
                   " is a K-side codec. For V-side Clifford rotor use '--ctv rotor_v_3' / '--ctv rotor_v_4'.");
  if (kt == Tag::RotK) {
    // Has to come before the q8_pairing lookup below. The table ties tq4 to K='q8_g128', and that
    // lookup would refuse rot_k.
    if (vt == Tag::Tq4) return KvQuant(QKind::RotKTq4V);
    if (v.is_affine()) return KvQuant::rot_k(*v.bits(), *v.group_size());
    return invalid("K='rot_k' requires an affine V codec (q*_g*) or V='tq4'; got V=" + q(vs) +
                   ". Try '--ctv q4_g64', '--ctv q8_g64', or '--ctv tq4'.");
  }

  // K is bf16, affine or planar3 from here on.
  const std::string d_text = "no canonical KvQuant for K=" + q(ks) + " V=" + q(vs) + ".";
  if (vt == Tag::Bf16) {
    if (kt == Tag::Bf16) return KvQuant(QKind::None);
    return invalid("K=" + q(ks) +
                   " paired with V='bf16': no canonical KvQuant for quantized-K + bf16-V. Set V='bf16' AND K='bf16', "
                   "or pick a quantized V codec.");
  }
  // Also ahead of the bf16 K check, so K='bf16' with V='tq4' gets the message that names the K
  // codec this V needs, not the general one about bf16.
  if (auto paired = tag_row(vt).q8_pairing) {
    if (kt == Tag::Q8G128) return KvQuant(*paired);
    return invalid("K-side " + q(ks) + " not paired with V=" + q(vs) + "; " +
                   std::string(kv_quant::kv_quant_kind_name(*paired)) +
                   " requires K='q8_g128' (group=128). Either set '--ctk q8_g128' or pick an affine V codec.");
  }
  if (kt == Tag::Bf16)
    return invalid("K='bf16' paired with V=" + q(vs) +
                   ": no canonical KvQuant for bf16-K + quantized-V. Use '--ctk q8_g128' (or an affine K codec) or "
                   "set V='bf16' as well.");
  if (kt == Tag::Q8G128) {
    // Two q8_g128 sides have their own kind and do not become a mixed type. Any other affine V
    // does: q4_g64 gives mixed(8, 4, 128, 64), both bit widths first and then both group sizes.
    if (vt == Tag::Q8G128) return KvQuant(QKind::K8V8);
    if (v.is_affine()) return KvQuant::mixed(8, *v.bits(), 128, *v.group_size());
    return invalid(d_text);
  }
  // q2_g64 is affine, so without this refusal the next rule would accept it as K of a mixed type.
  if (kt == Tag::Q2G64)
    return invalid("K='q2_g64' rejected: 2-bit K degrades attention into incoherent output. 2-bit is V-side only. Use "
                   "'--ctk q8_g128 --ctv q2_g64' (asymmetric) or '--kv-bits 2' (K stays 8-bit, V=2-bit). Paired V "
                   "was " + q(vs) + ".");
  if (k.is_affine() && v.is_affine()) return KvQuant::mixed(*k.bits(), *v.bits(), *k.group_size(), *v.group_size());
  // Reached by pairs that no rule claims, such as K='planar3' with an affine V, or an affine K
  // with V='rot_k' when this is called without the checks of resolve_kv_choice.
  return invalid(d_text);
}

common::Result<void, ResolveError> check_affine_invariants(CacheType tag, uint64_t head_dim) {
  if (!tag.is_affine()) return {};
  const uint64_t bits = *tag.bits();
  const uint64_t group = *tag.group_size();
  // The group is tested first, so a head_dim of 96 with q4_g64 is reported as a group error (96 %
  // 64 = 32).
  if (head_dim % group != 0) return common::fail(ResolveError::group_not_dividing(head_dim, group));
  // 32 / bits is an integer division: the divisor is 4 for 8 bits, 8 for 4 bits and 10 for 3 bits.
  // A head_dim of 128 thus passes for q4_g64 and is refused for q3_g64, as 128 % 10 is 8.
  if (head_dim % (32 / bits) != 0) return common::fail(ResolveError::bit_packing(bits, head_dim));
  return {};
}

common::Result<void, ResolveError> check_mixed_layout(const KvQuant& quant, uint64_t head_dim) {
  if (quant.kind() != QKind::Mixed) return {};
  const struct {
    const char* side;
    uint64_t bits, group;
  } sides[] = {{"K", quant.k_bits(), quant.k_group_size()}, {"V", quant.v_bits(), quant.v_group_size()}};
  for (const auto& s : sides) {
    // Refusing wide sides first also keeps the divisor 32 / bits below from shrinking to 0, which
    // a width above 32 would cause.
    if (s.bits > 8)
      return invalid(quant.fmt() + ": the mixed cache stores " + s.side + " in 2 to 8 bits; got " +
                     std::to_string(s.bits) + ". For an unquantized " + s.side +
                     " side give the sides as '--cache-type-k'/'--cache-type-v' tags, or use '--kv-quant none'.");
    if (head_dim % s.group != 0) return common::fail(ResolveError::group_not_dividing(head_dim, s.group));
    if (head_dim % (32 / s.bits) != 0) return common::fail(ResolveError::bit_packing(s.bits, head_dim));
  }
  return {};
}

namespace {

// An architecture's refusal of a cache type, with the warning that names what is rejected
// (none for the K-bits rule of the mixed form).
struct ArchRefusal {
  ResolveError error;
  std::string rejecting;
};

// Compares the architecture name exactly; other names are not refused anything. Only the K codec
// counts, so a low-bit V passes: mixed(8, 4, 64, 64) is accepted, while mixed(4, 4, 64, 64) is
// refused for its K bits.
std::optional<ArchRefusal> arch_refusal(std::string_view arch, const KvQuant& quant) {
  if (arch != "Qwen3_5MoeForConditionalGeneration" && arch != "Qwen3VLMoeForConditionalGeneration") return std::nullopt;
  const std::string disaster = " on Qwen MoE \xE2\x80\x94 PPL disaster path";
  switch (kv_quant::key_codec(quant.kind())) {
    case kv_quant::KeyCodec::Q8OrBf16: return std::nullopt;
    case kv_quant::KeyCodec::AffinePayload:
      // The empty second field tells validate_resolved to return the error without logging a
      // warning.
      if (quant.k_bits() <= 7) return ArchRefusal{ResolveError::moe_k_bits(quant.k_bits()), ""};
      return std::nullopt;
    case kv_quant::KeyCodec::Turbo3:
      return ArchRefusal{ResolveError::moe_k3_bit(quant), "rejecting TurboSym3 (symmetric K+V 3-bit)" + disaster};
    case kv_quant::KeyCodec::Turbo4:
      return ArchRefusal{ResolveError::moe_k_bits(4), "rejecting low-K-bit codec" + disaster};
    case kv_quant::KeyCodec::Planar4:
      return ArchRefusal{ResolveError::moe_planar_k(), "rejecting PlanarK (K-axis PlanarQuant 4-bit)" + disaster};
    case kv_quant::KeyCodec::Iso:
      return ArchRefusal{ResolveError::moe_iso_k(quant), "rejecting iso K-side codec" + disaster};
    case kv_quant::KeyCodec::Rotor:
      return ArchRefusal{ResolveError::moe_rotor_k(quant), "rejecting rotor K-side codec" + disaster};
  }
  // A key codec without a case above is accepted.
  return std::nullopt;
}

}  // namespace

// Shares arch_refusal with validate_resolved, so a rule added there applies to both and the two
// answers cannot drift apart.
bool architecture_accepts(std::string_view arch, const KvQuant& quant) { return !arch_refusal(arch, quant); }

// A refusal ends the call with an error. A codec that runs on the CPU only earns a warning, and
// the result is still success, so callers cannot tell the two kinds of success apart by the return
// value.
common::Result<void, ResolveError> validate_resolved(std::string_view arch, const KvQuant& quant) {
  if (auto refusal = arch_refusal(arch, quant)) {
    if (!refusal->rejecting.empty()) warn_arch(refusal->rejecting.c_str(), arch, quant);
    return common::fail(std::move(refusal->error));
  }
  constexpr const char* kCpuWarning =
      "KV codec runs its encode + dequant on CPU on the default hot path \xE2\x80\x94 expect a slow first forward and "
      "decode that slows as KV grows. This is NOT a Metal kernel. Pick a Metal codec (k8v4 / k8v8 / planar / "
      "rot_k_tq4v) to avoid this.";
  // The kernel switches are read at the time of the call, so the warning follows the current
  // rotor_qjl setting and not the one at start-up.
  if (auto reason = kv_quant::cpu_hot_path_reason(quant.kind(), kernel_switches::current().rotor_qjl))
    warn_arch(kCpuWarning, arch, quant, reason);
  return {};
}

KvDefaultHints kv_default_hints(const loader::ModelConfig& config) {
  KvDefaultHints hints;
  if (config.text_config) {
    hints.hidden_size = config.text_config->hidden_size;
    const auto* moe = config.text_config->extra("enable_moe_block");
    // The type is tested before get<bool>(), so a missing key or a value such as 1 or "true"
    // counts as no MoE block instead of being converted.
    hints.has_moe = moe != nullptr && moe->is_boolean() && moe->get<bool>();
  }
  if (config.quantization) hints.weight_bits = config.quantization->bits;
  hints.is_paroquant = config.is_paroquant();
  return hints;
}

// An architecture without a family entry gets K8V8. An entry that is found must carry a
// kv_default, since it is dereferenced directly. A new cache type returned from here may also need
// its own case in default_sides.
KvQuant KvCacheBuilder::resolve_default(std::string_view arch, const KvDefaultHints& hints) {
  const auto named = models::family::find(arch);
  if (!named) return QKind::K8V8;
  switch (*named->name->kv_default) {
    case models::family::KvDefault::K8V8: return QKind::K8V8;
    case models::family::KvDefault::K8V8OrMixedAt2Bits:
      // An empty weight_bits compares unequal to 2, so a model without quantization data takes the
      // K8V8 branch.
      return hints.weight_bits == uint8_t{2} ? KvQuant::mixed(8, 4, 64, 64) : KvQuant(QKind::K8V8);
    case models::family::KvDefault::Planar: return QKind::Planar;
    case models::family::KvDefault::ByGemma4Width:
      // An unknown width is treated like a MoE model and stays on K8V8. Otherwise the width
      // decides: 2560 gives K8V4 under ParoQuant and K8V8 without it, 2561 to 5375 give K8V8, and
      // 5376 or more gives Planar.
      if (hints.has_moe || !hints.hidden_size) return QKind::K8V8;
      if (*hints.hidden_size <= 2560) return hints.is_paroquant ? QKind::K8V4 : QKind::K8V8;
      if (*hints.hidden_size <= 5375) return QKind::K8V8;
      return QKind::Planar;
    case models::family::KvDefault::K8V4WhenParoQuant: return hints.is_paroquant ? QKind::K8V4 : QKind::K8V8;
    case models::family::KvDefault::Unquantized: return QKind::None;
  }
  return QKind::K8V8;
}

namespace {

// The per-side tags that stand for a default cache type's K and V.
std::pair<Tag, Tag> default_sides(const KvQuant& quant) {
  switch (quant.kind()) {
    case QKind::K8V4: return {Tag::Q8G128, Tag::Tq4};
    case QKind::Planar: return {Tag::Q8G128, Tag::Planar4};
    case QKind::None: return {Tag::Bf16, Tag::Bf16};
    // Fixed tags are enough because mixed(8, 4, 64, 64) is the one mixed type resolve_default
    // returns; combo_to_kv_quant turns these two tags back into exactly that. A second mixed
    // default would need its bits and groups read from the cache type here.
    case QKind::Mixed: return {Tag::Q8G64, Tag::Q4G64};
    default: return {Tag::Q8G128, Tag::Q8G128};
  }
}

// Clearing the lowest set bit leaves 0 only for a power of two: 128 & 127 is 0, but 96 & 95 is 64.
// Zero would pass that test too and is excluded first.
bool is_power_of_two(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace

common::Result<KvQuant, ResolveError> resolve_kv_choice(std::string_view arch, const KvDefaultHints& hints,
                                                        const KvChoice& choice, std::optional<uint64_t> head_dim) {
  const KvQuant fallback = KvCacheBuilder::resolve_default(arch, hints);
  // Counts a side that was given as "auto". Such a choice takes the per-side path and needs
  // head_dim, although it may end at the same cache type as no choice at all.
  const bool sides = choice.k.has_value() || choice.v.has_value();
  if (choice.kv_quant) {
    if (sides)
      return invalid("--kv-quant and --cache-type-k/--cache-type-v exclude each other; give either the cache type or "
                     "the per-side tags");
    // A whole cache type is checked against the architecture only. No head_dim is needed here,
    // which is why the head_dim_unknown message points users to this option.
    TRY_VOID(validate_resolved(arch, *choice.kv_quant));
    return *choice.kv_quant;
  }
  if (!sides) return fallback;
  if (!head_dim) return common::fail(ResolveError::head_dim_unknown());
  CacheType k = choice.k.value_or(CacheType(Tag::Auto));
  CacheType v = choice.v.value_or(CacheType(Tag::Auto));
  if (is_v_rotation(k.value()) || k.value() == Tag::Planar3)
    return common::fail(ResolveError::k_rotation_not_implemented(k.tag()));
  if (k.value() == Tag::RotK && !is_power_of_two(*head_dim))
    return common::fail(ResolveError::rot_k_needs_power_of_two(*head_dim));
  if (v.value() == Tag::RotK) return common::fail(ResolveError::rot_k_on_v());
  // Auto is not affine and passes both checks, so an open side can stay open until the defaults
  // are filled in.
  TRY_VOID(check_affine_invariants(k, *head_dim));
  TRY_VOID(check_affine_invariants(v, *head_dim));
  if (v.value() == Tag::Tq4 && *head_dim != 128 && *head_dim != 256)
    return common::fail(ResolveError::tq4_head_dim(*head_dim));
  const auto [default_k, default_v] = default_sides(fallback);
  // The other side's default is taken without regard to the side the user gave. With a K8V8
  // default, rot_k alone becomes rot_k with V q8_g128, but planar_k4 alone is refused by the
  // pairing step, which wants V='bf16'.
  if (k.value() == Tag::Auto) k = default_k;
  if (v.value() == Tag::Auto) v = default_v;
  KvQuant quant = TRY(combo_to_kv_quant(k, v));
  // Checked after pairing because the architecture rules look at the finished cache type's K
  // codec, which may have come from the default.
  TRY_VOID(validate_resolved(arch, quant));
  return quant;
}

std::pair<uint32_t, uint32_t> kv_max_seq_and_ceiling(std::optional<int32_t> max_ctx_override, int32_t arch_default) {
  constexpr uint32_t kInitial = 4096;
  if (max_ctx_override && *max_ctx_override > 0) {
    int32_t ceiling = *max_ctx_override;
    // A positive architecture default caps the override; zero or less means no cap. An override of
    // 32768 with a default of 8192 gives (4096, 8192), and an override of 2048 gives (2048, 2048).
    if (arch_default > 0 && arch_default < ceiling) ceiling = arch_default;
    const auto c = static_cast<uint32_t>(ceiling);
    return {std::min(c, kInitial), c};
  }
  if (max_ctx_override)
    common::log(common::LogLevel::Warn, kTarget, "max_ctx_override <= 0 treated as unset; using arch default",
                {{"max_ctx_override", std::to_string(*max_ctx_override)}});
  // Without a usable override the cache starts at its ceiling, at most 4096 tokens: a default of
  // 131072 gives (4096, 4096) and one of 2048 gives (2048, 2048). A default of zero or less also
  // ends at 4096, and the sign is tested before the cast to unsigned.
  const uint32_t ceiling = arch_default > 0 && arch_default < 4096 ? static_cast<uint32_t>(arch_default) : kInitial;
  return {ceiling, ceiling};
}

}  // namespace tessel::models::kv_cache
