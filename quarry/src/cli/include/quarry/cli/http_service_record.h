#pragma once
// How `connect` finds a running `serve --http`: while it serves, the service keeps the file
// "serve-http" in the index folder with its address and process id. A record whose process is
// gone (a service that was killed) is ignored.

#include <optional>
#include <string>
#include <string_view>

#include "quarry/config/config.h"
#include "quarry/core/error.h"

namespace quarry::cli {

// Written by the service once it listens on `address`.
Result<void> record_http_service(const Config& config, std::string_view address);

// Removes the record when it is this process's own.
void forget_http_service(const Config& config);

// The address of the service that is running now, if one is.
std::optional<std::string> running_http_service(const Config& config);

}  // namespace quarry::cli
