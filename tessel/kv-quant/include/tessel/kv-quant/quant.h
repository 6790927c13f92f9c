#pragma once
// KvQuant: the KV cache type of a model load (which codec holds K and which holds V in every
// attention layer), its canonical text, the grammar that reads it back, its 64-bit key salt
// and the closed-form per-layer size estimate.
//
// The canonical text is the cache type's identity outside the process (SSD block metadata, run
// records, prompt-cache keys): printing a value and parsing the text gives the value back.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace tessel::kv_quant {

class KvQuant {
 public:
  // Declaration order is the variant tag; Count counts the kinds, and every kind has its row in
  // kind_rows.cpp (a kind without one does not compile).
  enum class Kind : uint8_t {
    K8V4,
    K8V8,
    Planar,
    None,
    Mixed,
    RotK,
    RotKTq4V,
    K8VTurbo3,
    TurboSym3,
    TurboSym4,
    Planar3,
    PlanarK,
    K8VTurbo2,
    Iso3,
    Iso4,
    Iso3Sym,
    Iso4Sym,
    IsoKOnly3,
    IsoKOnly4,
    Rotor3,
    Rotor4,
    K8VTurbo3Tcq,
    Rotor3Sym,
    Rotor4Sym,
    RotorKOnly3,
    RotorKOnly4,
    RotorK3Asym,
    RotorK4Asym,
    K8VTurbo2Tcq,
#ifdef TESSEL_KV_KIND_WITHOUT_ROW
    WithoutRow,  // the compile-fail check of the row table adds a kind that has no row
#endif
    Count,
  };
  static constexpr int kKindCount = static_cast<int>(Kind::Count);

  // A variant without payload (the payload variants take their own constructors).
  constexpr KvQuant(Kind kind = Kind::None) : kind_(kind) {}  // NOLINT: implicit by design
  static constexpr KvQuant mixed(uint8_t k_bits, uint8_t v_bits, uint16_t k_group_size, uint16_t v_group_size) {
    KvQuant q(Kind::Mixed);
    q.k_bits_ = k_bits;
    q.v_bits_ = v_bits;
    q.k_group_size_ = k_group_size;
    q.v_group_size_ = v_group_size;
    return q;
  }
  static constexpr KvQuant rot_k(uint8_t v_bits, uint16_t v_group_size) {
    KvQuant q(Kind::RotK);
    q.v_bits_ = v_bits;
    q.v_group_size_ = v_group_size;
    return q;
  }
  // kind is RotorK3Asym or RotorK4Asym; the pair must pass validate_rotor_k_asym_v.
  static constexpr KvQuant rotor_k_asym(Kind kind, uint8_t v_bits, uint16_t v_group_size) {
    KvQuant q(kind);
    q.v_bits_ = v_bits;
    q.v_group_size_ = v_group_size;
    return q;
  }

  Kind kind() const { return kind_; }
  // Payload fields; 0 for the variants that do not carry them.
  uint8_t k_bits() const { return k_bits_; }
  uint8_t v_bits() const { return v_bits_; }
  uint16_t k_group_size() const { return k_group_size_; }
  uint16_t v_group_size() const { return v_group_size_; }

  friend bool operator==(const KvQuant&, const KvQuant&) = default;

  // The canonical text.
  std::string fmt() const;
  // The variant name, payload variants as a structure with named fields.
  std::string debug() const;
  // 64-bit FNV-1a of the canonical text.
  uint64_t cache_key_salt() const;
  // Whether the paged layout (--paged-kv) can hold this type; the others keep their own layout
  // whatever the switch says.
  bool pageable() const;
  // Bytes one layer's cache holds at tokens positions (saturating at 2^64 - 1).
  uint64_t estimated_resident_bytes_per_layer(uint64_t tokens, uint64_t head_dim, uint64_t kv_heads) const;

 private:
  Kind kind_;
  uint8_t k_bits_ = 0;
  uint8_t v_bits_ = 0;
  uint16_t k_group_size_ = 0;
  uint16_t v_group_size_ = 0;
};
static_assert(sizeof(KvQuant) == 8);

// The variant name of a kind ("K8V4", "RotorKOnly4", ...).
std::string_view kv_quant_kind_name(KvQuant::Kind kind);
// Every kind, in declaration order.
std::span<const KvQuant::Kind> all_kv_quant_kinds();

class KvQuantParseError {
 public:
  enum class Kind : uint8_t { Unknown, InvalidMixed, InvalidRotorKAsym, InvalidRotK };

  static KvQuantParseError unknown(std::string_view input) { return {Kind::Unknown, std::string(input), {}}; }
  static KvQuantParseError invalid_mixed(std::string_view input, std::string reason) {
    return {Kind::InvalidMixed, std::string(input), std::move(reason)};
  }
  static KvQuantParseError invalid_rotor_k_asym(std::string_view input, std::string reason) {
    return {Kind::InvalidRotorKAsym, std::string(input), std::move(reason)};
  }
  static KvQuantParseError invalid_rot_k(std::string_view input, std::string reason) {
    return {Kind::InvalidRotK, std::string(input), std::move(reason)};
  }

  Kind kind() const { return kind_; }
  const std::string& input() const { return input_; }
  const std::string& reason() const { return reason_; }
  // The user-facing message.
  std::string message() const;

 private:
  KvQuantParseError(Kind kind, std::string input, std::string reason)
      : kind_(kind), input_(std::move(input)), reason_(std::move(reason)) {}
  Kind kind_;
  std::string input_;
  std::string reason_;
};

// Parses a cache-type text exactly as given (no trimming, no case folding).
common::Result<KvQuant, KvQuantParseError> kv_quant_from_str(std::string_view text);

// One side of the mixed form ("k8g64" with prefix 'k'): (bits, group size) or a reason.
common::Result<std::pair<uint8_t, uint16_t>, std::string> parse_kv_side(std::string_view side, char prefix);
// The suffix after "rotor_k_{3,4}_asym_" ("v4_g64"); errors carry the whole input.
common::Result<std::pair<uint8_t, uint16_t>, KvQuantParseError> parse_rotor_k_asym_v_suffix(std::string_view suffix,
                                                                                           std::string_view input);
// Accepts the five V codecs of the asymmetric rotor types; else the reason text.
common::Result<void, std::string> validate_rotor_k_asym_v(uint8_t v_bits, uint16_t v_group_size);
// Accepts the affine layouts a side of Mixed/RotK can hold (bits 2, 3, 4, 5, 6, 8, or 16 for
// an unquantized side; groups 32, 64, 128); else the reason text.
common::Result<void, std::string> validate_affine_side(uint8_t bits, uint16_t group_size);

}  // namespace tessel::kv_quant
