#pragma once
// The bearer token of the MCP HTTP service: [service] http_token when set, else the file
// "http-token" in the index folder, created (mode 0600, 64 lower-case hex digits) on first
// need. Looked up afresh on every call.

#include <cstddef>
#include <string>

#include "quarry/config/config.h"
#include "quarry/core/error.h"

namespace quarry::cli {

inline constexpr size_t kMinConfiguredTokenChars = 32;

// Refuses a configured token shorter than kMinConfiguredTokenChars.
Result<std::string> load_or_create_http_token(const Config& config);

}  // namespace quarry::cli
