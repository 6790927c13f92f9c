#pragma once
// tessel's shared error value: what the runtime binding, weight loading, KV cache, model and
// generation code return when an operation fails. Nothing is thrown past a component boundary.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "common/result.h"

namespace tessel {

enum class OomPhase : uint8_t { LoadWeights, LoadKvCache, Generation };

std::string_view oom_phase_name(OomPhase phase);

class Error {
 public:
  // Declaration order is part of the contract (HTTP layers map on it).
  enum class Kind : uint8_t {
    Io,
    Config,
    Loader,
    Quant,
    Model,
    SmokeProbe,
    Mlx,
    Oom,
    Other,
    ArchUnsupported,
    KvStorageMismatch,
    SsdTierAlreadyInstalled,
    Unimplemented,
    KvHardCapExceeded,
    KvCeilingExceeded,
    SpeculativePairing,
    // The request's own input (a picture, a sound clip) that the model cannot take: the client's
    // mistake, which asking again cannot mend.
    InvalidInput,
  };

  struct IoError {
    std::error_code code;
    std::string text;  // the I/O error's own text; the code's message when empty
  };
  struct OomDetail {
    OomPhase phase = OomPhase::Generation;
    std::optional<uint64_t> requested_bytes;
    std::optional<uint64_t> peak_alloc_mb;
    std::string msg;
  };
  struct StorageMismatch {
    const char* expected;
    const char* got;
  };
  struct CapDetail {
    int32_t requested;
    int32_t limit;  // the cap or the ceiling, by kind
  };

  static Error io(std::error_code code, std::string text = {});
  static Error config(std::string text) { return Error(Kind::Config, std::move(text)); }
  static Error loader(std::string text) { return Error(Kind::Loader, std::move(text)); }
  static Error quant(std::string text) { return Error(Kind::Quant, std::move(text)); }
  static Error model(std::string text) { return Error(Kind::Model, std::move(text)); }
  static Error smoke_probe(std::string text) { return Error(Kind::SmokeProbe, std::move(text)); }
  static Error mlx(std::string text) { return Error(Kind::Mlx, std::move(text)); }
  static Error oom(OomPhase phase, std::optional<uint64_t> requested_bytes, std::optional<uint64_t> peak_alloc_mb,
                   std::string msg);
  static Error other(std::string text) { return Error(Kind::Other, std::move(text)); }
  static Error arch_unsupported(std::string arch) { return Error(Kind::ArchUnsupported, std::move(arch)); }
  static Error kv_storage_mismatch(const char* expected, const char* got);
  static Error ssd_tier_already_installed();
  static Error unimplemented(const char* what);
  static Error kv_hard_cap_exceeded(int32_t requested, int32_t cap);
  static Error kv_ceiling_exceeded(int32_t requested, int32_t ceiling);
  static Error speculative_pairing(std::string reason) { return Error(Kind::SpeculativePairing, std::move(reason)); }
  // `text` names the part (image 0, the audio clip) and the reason.
  static Error invalid_input(std::string text) { return Error(Kind::InvalidInput, std::move(text)); }

  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;

  Kind kind() const { return kind_; }

  // The owned or static text of the text-carrying kinds; empty for the others.
  std::string_view text() const;
  const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
  const OomDetail* oom_detail() const { return std::get_if<OomDetail>(&payload_); }
  const StorageMismatch* storage_mismatch() const { return std::get_if<StorageMismatch>(&payload_); }
  const CapDetail* cap_detail() const { return std::get_if<CapDetail>(&payload_); }

  // User-facing text, no trailing newline.
  std::string display() const;
  // Names the kind and shows its fields; used in log fields.
  std::string debug() const;

 private:
  using Payload = std::variant<std::monostate, std::string, const char*, IoError, OomDetail, StorageMismatch, CapDetail>;
  Error(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

std::string_view error_kind_name(Error::Kind kind);

template <class T>
using Result = common::Result<T, Error>;

}  // namespace tessel
