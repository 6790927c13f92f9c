#pragma once
// How the diagnostics write their lines: the "selftest" log category, and the fixed renderings
// of values that may be absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halyard/base/foundation/log.h"
#include "halyard/library/index_status/index_status.h"

namespace halyard::selftest_log {

inline void line(std::string text) { logInfo(LogCategory::selftest, std::move(text)); }
inline void error(std::string text) { logError(LogCategory::selftest, std::move(text)); }

// "true"/"false" (the chat, index, browser, notes and memory lines).
inline const char* word(bool value) { return value ? "true" : "false"; }
// "1"/"0" (the punch, link and model lines).
inline const char* digit(bool value) { return value ? "1" : "0"; }

// "2026-12-18 10:04:05 +0000", or "nil" without a date.
std::string date(const std::optional<IndexDate>& date);
// The parts with `separator` between them.
std::string joined(const std::vector<std::string>& parts, std::string_view separator);

// The text, or "-" without one.
inline std::string text(const std::optional<std::string>& value) { return value ? *value : "-"; }

}  // namespace halyard::selftest_log
