/*
 * Builds tessel's Error values and turns them into text. Each factory here pairs a kind with the
 * payload alternative that kind uses, and display() and debug() switch on the kind to know which
 * alternative to take out. The two must agree: std::get throws std::bad_variant_access when the
 * payload holds another alternative. Kinds that carry a plain message go through text(). display()
 * gives a line for people, while debug() shows the kind's name with its fields.
 */
#include "tessel/core/error.h"

#include <sstream>

namespace tessel {
namespace {

// Only the quote and the backslash get a backslash in front: a"b becomes "a\"b". Other characters,
// line breaks included, pass through unchanged.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Writes Some(512) for a held 512 and None for an empty optional, so a zero that was reported
// stays distinct from a figure nobody had.
template <class T>
std::string optional_text(const std::optional<T>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

}  // namespace

std::string_view oom_phase_name(OomPhase phase) {
  switch (phase) {
    case OomPhase::LoadWeights: return "LoadWeights";
    case OomPhase::LoadKvCache: return "LoadKvCache";
    case OomPhase::Generation: return "Generation";
  }
  // Reached only by a value outside the enumerators. With no default label in the switch, a
  // compiler that warns about unhandled enumerators can point at a newly added phase.
  return "Generation";
}

// debug() puts this name at the head of its text, so changing a spelling here changes that output
// too.
std::string_view error_kind_name(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::Io: return "Io";
    case Error::Kind::Config: return "Config";
    case Error::Kind::Loader: return "Loader";
    case Error::Kind::Quant: return "Quant";
    case Error::Kind::Model: return "Model";
    case Error::Kind::SmokeProbe: return "SmokeProbe";
    case Error::Kind::Mlx: return "Mlx";
    case Error::Kind::Oom: return "Oom";
    case Error::Kind::Other: return "Other";
    case Error::Kind::ArchUnsupported: return "ArchUnsupported";
    case Error::Kind::KvStorageMismatch: return "KvStorageMismatch";
    case Error::Kind::SsdTierAlreadyInstalled: return "SsdTierAlreadyInstalled";
    case Error::Kind::Unimplemented: return "Unimplemented";
    case Error::Kind::KvHardCapExceeded: return "KvHardCapExceeded";
    case Error::Kind::KvCeilingExceeded: return "KvCeilingExceeded";
    case Error::Kind::SpeculativePairing: return "SpeculativePairing";
    case Error::Kind::InvalidInput: return "InvalidInput";
  }
  return "Other";
}

// The text may be empty; display() and debug() then fall back on the message of the code.
Error Error::io(std::error_code code, std::string text) {
  return Error(Kind::Io, IoError{code, std::move(text)});
}

Error Error::oom(OomPhase phase, std::optional<uint64_t> requested_bytes, std::optional<uint64_t> peak_alloc_mb,
                 std::string msg) {
  return Error(Kind::Oom, OomDetail{phase, requested_bytes, peak_alloc_mb, std::move(msg)});
}

Error Error::kv_storage_mismatch(const char* expected, const char* got) {
  return Error(Kind::KvStorageMismatch, StorageMismatch{expected, got});
}

Error Error::ssd_tier_already_installed() { return Error(Kind::SsdTierAlreadyInstalled, std::monostate{}); }

Error Error::unimplemented(const char* what) { return Error(Kind::Unimplemented, what); }

Error Error::kv_hard_cap_exceeded(int32_t requested, int32_t cap) {
  return Error(Kind::KvHardCapExceeded, CapDetail{requested, cap});
}

Error Error::kv_ceiling_exceeded(int32_t requested, int32_t ceiling) {
  return Error(Kind::KvCeilingExceeded, CapDetail{requested, ceiling});
}

// The view points into the payload or at the characters a stored pointer refers to, so it must not
// outlive this Error. Payloads of the other shapes give an empty view.
std::string_view Error::text() const {
  if (auto* s = std::get_if<std::string>(&payload_)) return *s;
  // This alternative holds only a pointer, as unimplemented() passes it, so the characters must
  // live as long as the error does; a string literal does.
  if (auto* s = std::get_if<const char*>(&payload_)) return *s;
  return {};
}

std::string Error::display() const {
  switch (kind_) {
    case Kind::Io: {
      const auto& io = std::get<IoError>(payload_);
      return "io: " + (io.text.empty() ? io.code.message() : io.text);
    }
    case Kind::Config: return "config: " + std::string(text());
    case Kind::Loader: return "loader: " + std::string(text());
    case Kind::Quant: return "quant: " + std::string(text());
    case Kind::Model: return "model: " + std::string(text());
    case Kind::SmokeProbe: return "smoke probe failed: " + std::string(text());
    case Kind::Mlx: return "mlx: " + std::string(text());
    case Kind::Oom: {
      const auto& o = std::get<OomDetail>(payload_);
      return "oom during " + std::string(oom_phase_name(o.phase)) + ": " + o.msg;
    }
    case Kind::Other: return "other: " + std::string(text());
    case Kind::ArchUnsupported: return "arch unsupported: " + std::string(text());
    case Kind::KvStorageMismatch: {
      const auto& m = std::get<StorageMismatch>(payload_);
      return std::string("kv storage mismatch: expected ") + m.expected + ", got " + m.got;
    }
    case Kind::SsdTierAlreadyInstalled: return "ssd tier config already installed \u2014 refusing to re-install";
    case Kind::Unimplemented: return "unimplemented: " + std::string(text());
    case Kind::KvHardCapExceeded: {
      // Both limit kinds share CapDetail; the kind alone decides whether its limit is printed as
      // "cap" or "ceiling".
      const auto& c = std::get<CapDetail>(payload_);
      return "kv request exceeds hard cap: requested=" + std::to_string(c.requested) +
             ", cap=" + std::to_string(c.limit);
    }
    case Kind::KvCeilingExceeded: {
      const auto& c = std::get<CapDetail>(payload_);
      return "kv request exceeds max-ctx ceiling: requested=" + std::to_string(c.requested) +
             ", ceiling=" + std::to_string(c.limit);
    }
    case Kind::SpeculativePairing: return "unsupported speculative pairing: " + std::string(text());
    // The only message kind shown without a prefix: the text has to make sense by itself.
    case Kind::InvalidInput: return std::string(text());
  }
  return "other: " + std::string(text());
}

std::string Error::debug() const {
  std::string name(error_kind_name(kind_));
  switch (kind_) {
    case Kind::Io: {
      const auto& io = std::get<IoError>(payload_);
      // The "kind" printed is the name of the error code's category. A code 2 of the generic
      // category without its own text gives Io(Os { code: 2, kind: generic, message: "..." }), the
      // message coming from the category.
      return name + "(Os { code: " + std::to_string(io.code.value()) + ", kind: " + io.code.category().name() +
             ", message: " + quoted(io.text.empty() ? io.code.message() : io.text) + " })";
    }
    case Kind::Oom: {
      const auto& o = std::get<OomDetail>(payload_);
      return name + " { phase: " + std::string(oom_phase_name(o.phase)) +
             ", requested_bytes: " + optional_text(o.requested_bytes) +
             ", peak_alloc_mb: " + optional_text(o.peak_alloc_mb) + ", msg: " + quoted(o.msg) + " }";
    }
    case Kind::ArchUnsupported: return name + " { arch: " + quoted(text()) + " }";
    case Kind::KvStorageMismatch: {
      const auto& m = std::get<StorageMismatch>(payload_);
      return name + " { expected: " + quoted(m.expected) + ", got: " + quoted(m.got) + " }";
    }
    case Kind::SsdTierAlreadyInstalled: return name;
    case Kind::KvHardCapExceeded: {
      const auto& c = std::get<CapDetail>(payload_);
      return name + " { requested: " + std::to_string(c.requested) + ", cap: " + std::to_string(c.limit) + " }";
    }
    case Kind::KvCeilingExceeded: {
      const auto& c = std::get<CapDetail>(payload_);
      return name + " { requested: " + std::to_string(c.requested) + ", ceiling: " + std::to_string(c.limit) + " }";
    }
    case Kind::SpeculativePairing: return name + " { reason: " + quoted(text()) + " }";
    // Takes the kinds whose payload is one message, for example Config("bad value"). A new kind
    // with a structured payload needs its own case above, because text() would yield an empty
    // string for it here.
    default: return name + "(" + quoted(text()) + ")";
  }
}

}  // namespace tessel
