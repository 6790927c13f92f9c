// Capacity rules shared by every append: the process-wide hard cap and power-of-two growth.

#include <cstdlib>
#include <string>
#include <string_view>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/core/number_parse.h"
#include "tessel/kv-quant/kvcache.h"

namespace tessel::kv_quant {
namespace {

constexpr const char* kTarget = "tessel_kv_quant::kvcache::update";
constexpr const char* kEnvName = "TESSEL_KV_MAX_SEQ_HARD_CAP";

std::optional<int32_t> read_hard_cap() {
  const char* raw = std::getenv(kEnvName);
  if (raw == nullptr) return std::nullopt;
  std::string_view text(raw);
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlank);
  // A blank value means no cap, just like an unset variable, and logs no warning; otherwise "
  // 4096\n" is trimmed to "4096" before parsing.
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(kBlank) - first + 1);
  auto parsed = parse_i32(text);
  if (!parsed) {
    common::log(common::LogLevel::Warn, kTarget, "TESSEL_KV_MAX_SEQ_HARD_CAP failed to parse as i32; ignoring",
                {{"value", std::string(text)}, {"error", parsed.error()}});
    return std::nullopt;
  }
  if (*parsed <= 0) {
    common::log(common::LogLevel::Warn, kTarget, "TESSEL_KV_MAX_SEQ_HARD_CAP must be a positive i32; ignoring",
                {{"value", std::string(text)}});
    return std::nullopt;
  }
  COMMON_LOG(common::LogLevel::Debug, kTarget, "KV hard cap enabled via TESSEL_KV_MAX_SEQ_HARD_CAP",
             {{"cap", std::to_string(*parsed)}});
  return *parsed;
}

}  // namespace

std::optional<int32_t> kv_hard_cap() {
  // The environment is read once, on the first call, and the static's initialisation is
  // thread-safe; changing the variable later in the process has no effect.
  static const std::optional<int32_t> cap = read_hard_cap();
  return cap;
}

// Rounds up to a power of two: 5 gives 8, 8 stays 8, and zero or a negative request gives 1.
uint32_t grown_capacity(int64_t requested, std::optional<uint32_t> ceiling) {
  constexpr int64_t kMax = int64_t{1} << 30;
  uint32_t grown = 1;
  // Large requests must skip the loop: past 2^31 the 32-bit shift would wrap to 0 and the loop
  // would never end.
  if (requested >= kMax) {
    grown = static_cast<uint32_t>(kMax);
  } else if (requested >= 2) {
    while (static_cast<int64_t>(grown) < requested) grown <<= 1;
  }
  // The ceiling is applied last, so the result may be no power of two and may be below the
  // request: 5 with a ceiling of 3 gives 3.
  if (ceiling && *ceiling < grown) grown = *ceiling;
  return grown;
}

}  // namespace tessel::kv_quant
