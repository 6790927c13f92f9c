#pragma once
// What happens to a loaded model once it is idle: unloaded after a duration without a new
// request (Idle), never unloaded by time (Pin), or unloaded as soon as its current use has no
// decode in flight (UnloadAfter). The server has one policy (--idle-timeout-secs); the load
// endpoint can give one model its own.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tessel::server {

class KeepAlivePolicy {
 public:
  enum class Kind : uint8_t { Idle, Pin, UnloadAfter };

  static KeepAlivePolicy idle(uint64_t seconds) { return KeepAlivePolicy(Kind::Idle, seconds); }
  static KeepAlivePolicy pin() { return KeepAlivePolicy(Kind::Pin, 0); }
  static KeepAlivePolicy unload_after() { return KeepAlivePolicy(Kind::UnloadAfter, 0); }

  Kind kind() const { return kind_; }
  // The whole seconds reported as ttl_secs and idle_secs: the Idle duration, 0 otherwise.
  uint64_t whole_seconds() const { return seconds_; }
  // How long an armed timer sleeps: the Idle duration (capped far beyond any server's life),
  // 1 millisecond for UnloadAfter; Pin arms no timer.
  std::chrono::steady_clock::duration sleep() const;
  // "Idle(900s)", "Pin", "UnloadAfter".
  std::string debug() const;

  friend bool operator==(const KeepAlivePolicy&, const KeepAlivePolicy&) = default;

 private:
  KeepAlivePolicy(Kind kind, uint64_t seconds) : kind_(kind), seconds_(seconds) {}
  Kind kind_;
  uint64_t seconds_;
};

// The server's policy when --idle-timeout-secs is not given.
inline constexpr uint64_t kDefaultIdleSeconds = 900;

// Reads a duration spec: trimmed; an optional leading "+" or "-"; an unsigned decimal number;
// an optional unit s, m or h (seconds when none; the product saturates). A leading "-" gives
// Pin, the number 0 UnloadAfter, any other number Idle. The messages quote the spec as given.
common::Result<KeepAlivePolicy, std::string> parse_duration_spec(std::string_view spec);

}  // namespace tessel::server
