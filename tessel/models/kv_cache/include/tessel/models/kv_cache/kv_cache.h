#pragma once
// Turning the user's cache-type choice into one validated KvQuant: the per-side command-line
// tags (--cache-type-k / --cache-type-v), their pairing, the per-architecture invariants and
// warnings, the default table, and a load's initial KV capacity and context ceiling.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/loader/config.h"

namespace tessel::models::kv_cache {

using kv_quant::KvQuant;

class CacheType {
 public:
  // Declaration order is part of the contract.
  enum class Tag : uint8_t {
    Auto,
    Bf16,
    Q8G128,
    Q8G64,
    Q8G32,
    Q6G64,
    Q5G64,
    Q4G128,
    Q4G64,
    Q4G32,
    Q3G64,
    Q2G64,
    Tq4,
    Planar4,
    PlanarK4,
    RotK,
    Planar3,
    IsoV3,
    IsoV4,
    RotorV3,
    RotorV4,
    K8VTurbo3Tcq,
    K8VTurbo2Tcq,
    IsoK3,
    IsoK4,
    RotorK3,
    RotorK4,
    Tsym3,
  };
  // The number of tags: one past the last enumerator above.
  static constexpr size_t kTagCount = static_cast<size_t>(Tag::Tsym3) + 1;

  constexpr CacheType(Tag tag = Tag::Auto) : tag_(tag) {}  // NOLINT: implicit by design
  Tag value() const { return tag_; }
  // The canonical tag text ("q8_g128", "iso_v_3", ...).
  std::string_view tag() const;
  // Bits and group size of the affine tags; nothing for the others.
  std::optional<uint8_t> bits() const;
  std::optional<uint16_t> group_size() const;
  bool is_affine() const { return bits().has_value(); }

  friend bool operator==(CacheType, CacheType) = default;

 private:
  Tag tag_;
};

namespace cache_type {

class ParseError {
 public:
  enum class Kind : uint8_t { Unknown, NotImplemented };
  static ParseError unknown(std::string_view tag) { return {Kind::Unknown, std::string(tag)}; }
  static ParseError not_implemented(std::string text) { return {Kind::NotImplemented, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The offending tag (Unknown) or the fixed explanation (NotImplemented).
  const std::string& text() const { return text_; }
  std::string message() const;
  // "Unknown(\"tag\")"; alternate: the multi-line tuple layout.
  std::string debug(bool alternate = false) const;

 private:
  ParseError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// Every tag, in declaration order.
std::span<const CacheType> all();
// One side's tag, byte-exact and case-sensitive.
common::Result<CacheType, ParseError> parse(std::string_view tag);

}  // namespace cache_type

class ResolveError {
 public:
  enum class Kind : uint8_t {
    HeadDimUnknown,
    KRotationNotImplemented,
    RotKNeedsPowerOfTwo,
    RotKOnV,
    Tq4HeadDim,
    GroupNotDividing,
    BitPacking,
    MoeKBits,
    MoePlanarK,
    MoeIsoK,
    MoeRotorK,
    MoeK3Bit,
    Invalid,
  };
  ResolveError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static ResolveError head_dim_unknown();
  static ResolveError k_rotation_not_implemented(std::string_view tag);
  static ResolveError rot_k_needs_power_of_two(uint64_t head_dim);
  static ResolveError rot_k_on_v();
  static ResolveError tq4_head_dim(uint64_t head_dim);
  static ResolveError group_not_dividing(uint64_t head_dim, uint64_t group_size);
  static ResolveError bit_packing(uint64_t bits, uint64_t head_dim);
  static ResolveError moe_k_bits(uint64_t k_bits);
  static ResolveError moe_planar_k();
  static ResolveError moe_iso_k(const KvQuant& quant);
  static ResolveError moe_rotor_k(const KvQuant& quant);
  static ResolveError moe_k3_bit(const KvQuant& quant);
  static ResolveError invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

// Pairs a K tag and a V tag into a cache type.
common::Result<KvQuant, ResolveError> combo_to_kv_quant(CacheType k, CacheType v);
// The affine layout rules for one side at the model's head_dim; other tags pass.
common::Result<void, ResolveError> check_affine_invariants(CacheType tag, uint64_t head_dim);
// The layout rules of a mixed cache type's two affine sides at the model's head_dim: each side
// 2 to 8 bits (the store has no 16-bit side), its group dividing head_dim, its codes packing
// into whole words. Other cache types pass.
common::Result<void, ResolveError> check_mixed_layout(const KvQuant& quant, uint64_t head_dim);
// Architecture-specific refusals and slow-path warnings for a resolved cache type.
common::Result<void, ResolveError> validate_resolved(std::string_view arch, const KvQuant& quant);
// Whether validate_resolved would pass the cache type, without its events.
bool architecture_accepts(std::string_view arch, const KvQuant& quant);

// What the default table needs of a model's configuration.
struct KvDefaultHints {
  std::optional<uint32_t> hidden_size;  // hidden_size of the text section
  std::optional<uint8_t> weight_bits;   // bits of the quantization section
  bool has_moe = false;                 // text section's "enable_moe_block" is true
  bool is_paroquant = false;            // quantization method "paroquant"
};

// The facts of a model's config.json that the default table reads.
KvDefaultHints kv_default_hints(const loader::ModelConfig& config);

struct KvCacheBuilder {
  static KvQuant resolve_default(std::string_view arch, const KvDefaultHints& hints);
};

// The user's choice as the command line gives it: a whole cache type (after the caller has
// handled the words "auto" and "mixed"), or per-side tags, or nothing.
struct KvChoice {
  std::optional<KvQuant> kv_quant;  // --kv-quant
  std::optional<CacheType> k;       // --cache-type-k / --ctk
  std::optional<CacheType> v;       // --cache-type-v / --ctv
};

// The command-line resolution: the default when nothing is chosen, the given cache type after
// validation, or the pairing of the per-side tags (a missing or "auto" side taken from the
// default) after the head_dim checks.
common::Result<KvQuant, ResolveError> resolve_kv_choice(std::string_view arch, const KvDefaultHints& hints,
                                                        const KvChoice& choice, std::optional<uint64_t> head_dim);

// (initial capacity, ceiling) in tokens for an optional --max-ctx override and the
// architecture's default context length.
std::pair<uint32_t, uint32_t> kv_max_seq_and_ceiling(std::optional<int32_t> max_ctx_override, int32_t arch_default);

}  // namespace tessel::models::kv_cache
