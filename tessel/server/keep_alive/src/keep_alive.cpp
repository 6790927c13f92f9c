/*
 * Turns a duration spec into a keep-alive policy and a policy into a timer length or a log text.
 * The spec is peeled from both ends, first the sign and then one unit letter, and what remains
 * must be a whole number. The number is checked before the sign or a zero decides the policy, and
 * the unit is judged last. Large values saturate in the policy and are cut to a sleepable length
 * only when a timer asks.
 */
#include "tessel/server/keep_alive/keep_alive.h"

#include <limits>

#include "common/unicode_case.h"

namespace tessel::server {
namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// An unsigned 64-bit decimal with at most one leading "+"; the message of a failure.
common::Result<uint64_t, std::string> parse_u64(std::string_view text) {
  // The spec reader has already taken one sign, so "++5" gets through here as 5 while "+++5"
  // fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return common::fail(std::string("invalid digit found in string"));
  uint64_t value = 0;
  // Overflow is remembered instead of returned at once, so a bad character further on is still
  // reported as an invalid digit.
  bool too_large = false;
  for (char c : text) {
    if (c < '0' || c > '9') return common::fail(std::string("invalid digit found in string"));
    auto digit = static_cast<uint64_t>(c - '0');
    // Tests value * 10 + digit without computing it. At 1844674407370955161 a digit 5 just fits,
    // while a 6 lowers the bound to 1844674407370955160 and is too large.
    if (value > (kMaxU64 - digit) / 10) too_large = true;
    if (!too_large) value = value * 10 + digit;
  }
  if (too_large) return common::fail(std::string("number too large to fit in target type"));
  return value;
}

// b must not be zero; the callers pass 60 and 3600.
uint64_t saturating_mul(uint64_t a, uint64_t b) { return a > kMaxU64 / b ? kMaxU64 : a * b; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::chrono::steady_clock::duration KeepAlivePolicy::sleep() const {
  // Far beyond any server's life, and far from the clock's overflow.
  constexpr uint64_t kLongest = 100ULL * 365 * 24 * 3600;
  if (kind_ == Kind::UnloadAfter) return std::chrono::milliseconds(1);
  // The cap comes before the cast and the conversion to clock ticks: 64-bit nanoseconds span about
  // 292 years, so 100 years still leaves room to add the current time.
  return std::chrono::seconds(static_cast<int64_t>(std::min(seconds_, kLongest)));
}

std::string KeepAlivePolicy::debug() const {
  switch (kind_) {
    case Kind::Idle: return "Idle(" + std::to_string(seconds_) + "s)";
    case Kind::Pin: return "Pin";
    case Kind::UnloadAfter: return "UnloadAfter";
  }
  return "Pin";
}

common::Result<KeepAlivePolicy, std::string> parse_duration_spec(std::string_view spec) {
  const std::string quoted = "duration spec '" + std::string(spec) + "'";
  std::string_view rest = common::trim_unicode_whitespace(spec);
  if (rest.empty()) return common::fail(std::string("empty duration spec"));
  const char first = rest.front();
  if (first == '+' || first == '-') {
    rest.remove_prefix(1);
    if (rest.empty()) return common::fail(quoted + " missing numeric body");
  }
  std::string_view number_text = rest;
  char unit = 0;
  // Only one letter is taken as the unit, so "5ms" leaves "5m", which fails as a number.
  if (is_ascii_letter(rest.back())) {
    unit = rest.back();
    number_text.remove_suffix(1);
    if (number_text.empty()) return common::fail(quoted + " missing numeric value");
  }
  auto number = parse_u64(number_text);
  if (!number.ok()) {
    return common::fail(quoted + " has invalid number '" + std::string(number_text) + "': " + number.error());
  }
  // Sign and zero are settled before the unit is looked at, hence "-5x" pins and "0x" unloads
  // after use, although x is no unit.
  if (first == '-') return KeepAlivePolicy::pin();
  if (*number == 0) return KeepAlivePolicy::unload_after();
  switch (unit) {
    case 0:
    case 's': return KeepAlivePolicy::idle(*number);
    case 'm': return KeepAlivePolicy::idle(saturating_mul(*number, 60));
    case 'h': return KeepAlivePolicy::idle(saturating_mul(*number, 3600));
    default: return common::fail(quoted + " has unknown unit '" + std::string(1, unit) + "' (expected s | m | h)");
  }
}

}  // namespace tessel::server
