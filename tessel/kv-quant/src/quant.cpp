/*
 * Converts between cache layout names and KvQuant values, and derives a hash salt and a memory
 * estimate from a value. Kinds without parameters take their text from the table behind kind_row;
 * Mixed, RotK and the two RotorK asym kinds carry bit widths and group sizes, so fmt builds their
 * text and kv_quant_from_str parses it. Parsing tries table texts, then aliases, then the
 * parametrised prefixes, and validates the numbers before it builds a value. The salt hashes the
 * output of fmt, so a change to that text also changes the salts.
 */
#include "tessel/kv-quant/quant.h"

#include <array>
#include <limits>

#include "kind_rows.h"
#include "tessel/core/number_parse.h"

namespace tessel::kv_quant {
namespace {

using Kind = KvQuant::Kind;

// Casts 0 up to kKindCount - 1 to Kind, so the enumerators must be contiguous from zero and the
// count must match them. The array has static storage, which keeps the span from
// all_kv_quant_kinds valid after it returns.
constexpr auto kAllKinds = [] {
  std::array<Kind, KvQuant::kKindCount> kinds{};
  for (size_t i = 0; i < kinds.size(); ++i) kinds[i] = static_cast<Kind>(i);
  return kinds;
}();

constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();

// Size products pin at the largest uint64 instead of wrapping round to a small number.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? kSaturated : out;
}
uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? kSaturated : out;
}

// substr shortens its count at the end of the text, so a text shorter than the prefix compares
// unequal and does not throw.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

// Gives the row's name, as debug prints it; the spelling that the parser compares with is the
// row's text.
std::string_view kv_quant_kind_name(KvQuant::Kind kind) { return kind_row(kind).name; }

std::span<const KvQuant::Kind> all_kv_quant_kinds() { return kAllKinds; }

// The built strings must stay in step with the parser. K at 4 bits, group 64, and V at 8 bits,
// group 32, gives mixed_k4g64_v8g32. RotK joins bits and group directly, as in rot_k_v4g64, while
// the asym kinds put an underscore before the g, as in rotor_k_3_asym_v4_g64.
std::string KvQuant::fmt() const {
  switch (kind_) {
    case Kind::Mixed:
      return "mixed_k" + std::to_string(k_bits_) + "g" + std::to_string(k_group_size_) + "_v" + std::to_string(v_bits_) +
             "g" + std::to_string(v_group_size_);
    case Kind::RotK:
      return "rot_k_v" + std::to_string(v_bits_) + "g" + std::to_string(v_group_size_);
    case Kind::RotorK3Asym:
      return "rotor_k_3_asym_v" + std::to_string(v_bits_) + "_g" + std::to_string(v_group_size_);
    case Kind::RotorK4Asym:
      return "rotor_k_4_asym_v" + std::to_string(v_bits_) + "_g" + std::to_string(v_group_size_);
    default:
      return kind_row(kind_).text;
  }
}

std::string KvQuant::debug() const {
  std::string name = kind_row(kind_).name;
  switch (kind_) {
    case Kind::Mixed:
      return name + " { k_bits: " + std::to_string(k_bits_) + ", v_bits: " + std::to_string(v_bits_) +
             ", k_group_size: " + std::to_string(k_group_size_) + ", v_group_size: " + std::to_string(v_group_size_) +
             " }";
    case Kind::RotK:
    case Kind::RotorK3Asym:
    case Kind::RotorK4Asym:
      return name + " { v_bits: " + std::to_string(v_bits_) + ", v_group_size: " + std::to_string(v_group_size_) + " }";
    default:
      return name;
  }
}

// Dereferences paged without a check, so a row must have an optional behind it; an empty one means
// the kind is not pageable.
bool KvQuant::pageable() const { return kind_row(kind_).paged->has_value(); }

// FNV-1a over the bytes of fmt(): xor first, then a multiply that wraps modulo 2^64. Bits and
// group sizes are part of the text, so they enter the salt too. Reading unsigned char keeps a high
// byte from being sign-extended before the xor.
uint64_t KvQuant::cache_key_salt() const {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : fmt()) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// Adds a K side and a V side, each sized by the rule its table row names. For 1024 tokens,
// head_dim 128 and 8 heads there are 1048576 elements and 8192 rows; a plain side takes 2097152
// bytes, and a 4-bit coded side takes 655360 bytes of codes and scales plus a mirror of 2097152.
uint64_t KvQuant::estimated_resident_bytes_per_layer(uint64_t tokens, uint64_t head_dim, uint64_t kv_heads) const {
  const uint64_t elements = sat_mul(sat_mul(tokens, head_dim), kv_heads);
  const uint64_t rows = sat_mul(tokens, kv_heads);
  // Packed code bits turned into bytes, plus 4 bytes for each 32 elements.
  auto scalar = [&](uint64_t bits) { return sat_add(sat_mul(elements, bits) / 8, sat_mul(4, elements / 32)); };
  const uint64_t mirror = sat_mul(2, elements);
  const uint64_t plain = mirror;
  const uint64_t iso = sat_add(sat_mul(24, elements / 4), sat_mul(4, rows));
  // Each group of three components costs 8 bytes, the packed word and float scale that
  // rotor_encode makes, and each row adds a 4-byte norm. Rounding up counts the padded last group:
  // head_dim 128 gives 43 groups.
  const uint64_t rotor = sat_add(sat_mul(sat_mul(8, (head_dim + 2) / 3), rows), sat_mul(4, rows));
  auto coded = [&](uint64_t part) { return sat_add(part, mirror); };
  // A side of 16 bits is kept as plain values, so it has neither codes nor a separate mirror to
  // count.
  auto affine_side = [&](uint64_t bits) { return bits >= 16 ? plain : coded(scalar(bits)); };
  auto side = [&](SideSize size) -> uint64_t {
    switch (size) {
      case SideSize::Plain: return plain;
      case SideSize::Coded2: return coded(scalar(2));
      case SideSize::Coded3: return coded(scalar(3));
      case SideSize::Coded4: return coded(scalar(4));
      case SideSize::Coded8: return coded(scalar(8));
      case SideSize::Iso: return iso;
      case SideSize::CodedIso: return coded(iso);
      case SideSize::Rotor: return rotor;
      case SideSize::CodedRotor: return coded(rotor);
      case SideSize::AffineKBits: return affine_side(k_bits_);
      case SideSize::AffineVBits: return affine_side(v_bits_);
    }
    // Reached when size holds none of the listed values; the function still needs a result then.
    return plain;
  };
  const KindRow& row = kind_row(kind_);
  return sat_add(side(row.k_size), side(row.v_size));
}

// The list of valid names is written out by hand and not taken from the kind table, so a new kind
// has to be added here as well. The escaped bytes are a UTF-8 dash.
std::string KvQuantParseError::message() const {
  switch (kind_) {
    case Kind::Unknown:
      return "unknown KvQuant '" + input_ +
             "' \xE2\x80\x94 valid: none, k8v4, k8v8, planar, planar3, planar_k, k8vturbo3, k8vturbo3tcq, "
             "k8vturbo2tcq, tsym3, tsym4, k8vturbo2, iso3, iso4, iso3_sym, iso4_sym, k_iso3, k_iso4, rotor3, rotor4, "
             "rotor3_sym, rotor4_sym, k_rotor3, k_rotor4, rotor_k_3_asym_v<vb>_g<vg>, rotor_k_4_asym_v<vb>_g<vg>, "
             "rot_k_tq4v, rot_k_v<vb>g<vg>, mixed_k<kb>g<kg>_v<vb>g<vg>";
    case Kind::InvalidMixed:
      return "invalid Mixed KvQuant '" + input_ + "': " + reason_;
    case Kind::InvalidRotorKAsym:
      return "invalid RotorK*Asym KvQuant '" + input_ + "': " + reason_;
    case Kind::InvalidRotK:
      return "invalid RotK KvQuant '" + input_ + "': " + reason_;
  }
  return {};
}

// Checks one side without saying which; callers put "K side: " or "V side: " in front. Zero, 1 and
// 7 bits are refused, and 16 passes as the bf16 case that the size estimate treats as plain.
common::Result<void, std::string> validate_affine_side(uint8_t bits, uint16_t group_size) {
  const bool bits_ok = bits == 2 || bits == 3 || bits == 4 || bits == 5 || bits == 6 || bits == 8 || bits == 16;
  if (!bits_ok)
    return common::fail("bits=" + std::to_string(bits) + " out of range (valid: 2, 3, 4, 5, 6, 8, or 16 for bf16)");
  if (group_size != 32 && group_size != 64 && group_size != 128)
    return common::fail("group_size=" + std::to_string(group_size) + " out of range (valid: 32, 64, 128)");
  return {};
}

// Reads one side such as k4g64 into the pair 4, 64. It checks form, while the supported values are
// left to validate_affine_side. The limits given to parse_unsigned are the maxima of the target
// types, which the narrowing casts at the end rely on.
common::Result<std::pair<uint8_t, uint16_t>, std::string> parse_kv_side(std::string_view side, char prefix) {
  if (side.empty() || side.front() != prefix)
    return common::fail("expected '" + std::string(1, prefix) + "' prefix in '" + std::string(side) + "'");
  const std::string_view rest = side.substr(1);
  const size_t g = rest.find('g');
  if (g == std::string_view::npos) return common::fail("missing 'g' separator in '" + std::string(side) + "'");
  auto bits = parse_unsigned(rest.substr(0, g), std::numeric_limits<uint8_t>::max());
  if (!bits) return common::fail("bad bits in '" + std::string(side) + "': " + bits.error());
  auto group = parse_unsigned(rest.substr(g + 1), std::numeric_limits<uint16_t>::max());
  if (!group) return common::fail("bad group_size in '" + std::string(side) + "': " + group.error());
  return std::pair<uint8_t, uint16_t>{static_cast<uint8_t>(*bits), static_cast<uint16_t>(*group)};
}

// Narrower than the affine check: 4 bits go with groups of 32, 64 or 128, but 3 and 2 bits go with
// 64 alone, so 3 bits with group 128 is refused.
common::Result<void, std::string> validate_rotor_k_asym_v(uint8_t v_bits, uint16_t v_group_size) {
  const bool ok = (v_bits == 4 && (v_group_size == 32 || v_group_size == 64 || v_group_size == 128)) ||
                  (v_bits == 3 && v_group_size == 64) || (v_bits == 2 && v_group_size == 64);
  if (ok) return {};
  return common::fail("unsupported (v_bits=" + std::to_string(v_bits) + ", v_group_size=" +
                      std::to_string(v_group_size) +
                      ") for RotorK*Asym; valid V codecs: q4_g128, q4_g64, q4_g32, q3_g64, q2_g64 (TurboQuant V) "
                      "(v_group_size is layout-tag-only \xE2\x80\x94 TurboQuant V uses GROUP_SIZE=32 regardless). For "
                      "bf16 V use --kv-quant k_rotor3 / k_rotor4; for rotor V use --kv-quant rotor3_sym / rotor4_sym.");
}

// Takes the part after the prefix, so v4_g64 gives 4 and 64. Error details quote this suffix,
// while the error itself carries the whole input the user typed. The separator has two characters,
// hence the step of sep + 2.
common::Result<std::pair<uint8_t, uint16_t>, KvQuantParseError> parse_rotor_k_asym_v_suffix(std::string_view suffix,
                                                                                           std::string_view input) {
  auto invalid = [&](std::string reason) { return common::fail(KvQuantParseError::invalid_rotor_k_asym(input, reason)); };
  const std::string quoted = "'" + std::string(suffix) + "'";
  if (suffix.empty() || suffix.front() != 'v') return invalid("expected 'v' prefix in " + quoted);
  const std::string_view rest = suffix.substr(1);
  const size_t sep = rest.find("_g");
  if (sep == std::string_view::npos) return invalid("missing '_g' separator in " + quoted);
  auto bits = parse_unsigned(rest.substr(0, sep), std::numeric_limits<uint8_t>::max());
  if (!bits) return invalid("bad v_bits in " + quoted + ": " + bits.error());
  auto group = parse_unsigned(rest.substr(sep + 2), std::numeric_limits<uint16_t>::max());
  if (!group) return invalid("bad v_group_size in " + quoted + ": " + group.error());
  const auto v_bits = static_cast<uint8_t>(*bits);
  const auto v_group = static_cast<uint16_t>(*group);
  if (auto valid = validate_rotor_k_asym_v(v_bits, v_group); !valid) return invalid(std::move(valid).error());
  return std::pair<uint8_t, uint16_t>{v_bits, v_group};
}

// Exact table texts are tried first, so a fixed name wins over a prefix it happens to share. Rows
// with empty text are skipped; otherwise empty input would select one of them instead of ending as
// unknown.
common::Result<KvQuant, KvQuantParseError> kv_quant_from_str(std::string_view text) {
  for (Kind kind : kAllKinds) {
    const char* canonical = kind_row(kind).text;
    if (canonical[0] != '\0' && text == canonical) return KvQuant(kind);
  }
  // Aliases are accepted on input alone: the value holds the ordinary kind, and fmt prints that
  // kind's row text.
  if (text == "bf16" || text == "f16") return KvQuant(Kind::None);
  if (text == "rotor_v_3") return KvQuant(Kind::Rotor3);
  if (text == "rotor_v_4") return KvQuant(Kind::Rotor4);

  // Bad form and bad values are reported differently: rot_k_v4x64 is an unknown name, while
  // rot_k_v7g64 parses and then fails as an invalid RotK.
  if (starts_with(text, "rot_k_v")) {
    const std::string_view rest = text.substr(7);
    const size_t g = rest.find('g');
    if (g == std::string_view::npos) return common::fail(KvQuantParseError::unknown(text));
    auto bits = parse_unsigned(rest.substr(0, g), std::numeric_limits<uint8_t>::max());
    auto group = parse_unsigned(rest.substr(g + 1), std::numeric_limits<uint16_t>::max());
    if (!bits || !group) return common::fail(KvQuantParseError::unknown(text));
    const auto v_bits = static_cast<uint8_t>(*bits);
    const auto v_group = static_cast<uint16_t>(*group);
    // A zero or unsupported layout would reach the affine codec's divisions; refuse it here.
    if (auto valid = validate_affine_side(v_bits, v_group); !valid)
      return common::fail(KvQuantParseError::invalid_rot_k(text, "V side: " + std::move(valid).error()));
    return KvQuant::rot_k(v_bits, v_group);
  }
  // Both prefixes are 15 characters long and differ at index 8, the digit that picks the kind.
  if (starts_with(text, "rotor_k_3_asym_") || starts_with(text, "rotor_k_4_asym_")) {
    auto pair = parse_rotor_k_asym_v_suffix(text.substr(15), text);
    if (!pair) return common::fail(std::move(pair).error());
    const Kind kind = text[8] == '3' ? Kind::RotorK3Asym : Kind::RotorK4Asym;
    return KvQuant::rotor_k_asym(kind, pair->first, pair->second);
  }
  // The first underscore after the prefix splits the sides: mixed_k4g64_v8g32 gives k4g64 and
  // v8g32. Both sides are parsed before either is validated, so a malformed V side is reported
  // ahead of an unsupported K side.
  if (starts_with(text, "mixed_")) {
    const std::string_view rest = text.substr(6);
    const size_t split = rest.find('_');
    if (split == std::string_view::npos)
      return common::fail(KvQuantParseError::invalid_mixed(text, "missing '_' between K-side and V-side"));
    auto k_side = parse_kv_side(rest.substr(0, split), 'k');
    if (!k_side) return common::fail(KvQuantParseError::invalid_mixed(text, std::move(k_side).error()));
    auto v_side = parse_kv_side(rest.substr(split + 1), 'v');
    if (!v_side) return common::fail(KvQuantParseError::invalid_mixed(text, std::move(v_side).error()));
    if (auto valid = validate_affine_side(k_side->first, k_side->second); !valid)
      return common::fail(KvQuantParseError::invalid_mixed(text, "K side: " + std::move(valid).error()));
    if (auto valid = validate_affine_side(v_side->first, v_side->second); !valid)
      return common::fail(KvQuantParseError::invalid_mixed(text, "V side: " + std::move(valid).error()));
    // The argument order is both bit widths, then both group sizes, not one side after the other.
    return KvQuant::mixed(k_side->first, v_side->first, k_side->second, v_side->second);
  }
  return common::fail(KvQuantParseError::unknown(text));
}

}  // namespace tessel::kv_quant
