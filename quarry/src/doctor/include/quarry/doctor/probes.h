#pragma once
// Probes of the outside programs and servers quarry relies on, shared by `quarry doctor` and
// `quarry setup`: whether ffmpeg runs, and what an OpenAI-compatible server lists as models.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarry/core/error.h"
#include "quarry/http/http_client.h"

namespace quarry::doctor {

inline constexpr std::chrono::seconds kFfmpegTimeLimit{10};

// Whether `ffmpeg -version` starts and exits with status 0 within `limit`.
bool ffmpeg_runs(const std::filesystem::path& ffmpeg, std::chrono::milliseconds limit = kFfmpegTimeLimit);

// "Authorization: Bearer <key>" when a key is set, else no header.
std::vector<http::Header> bearer_headers(const std::optional<std::string>& api_key);

// Options for a request to `url` that ends after `limit` in all; loopback URLs go straight to
// the host, never through a proxy.
http::RequestOptions request_options(std::string_view url, std::chrono::milliseconds limit);

// GET <base_url>/models. A transport failure is an error; any HTTP status is an answer.
Result<http::Response> get_models(const std::string& base_url, const std::optional<std::string>& api_key,
                                  std::chrono::milliseconds limit);

// The elements of the body's "data" array: all of them, or the string "id" of each (elements
// without one skipped). Nothing usable (not JSON, no array) gives none.
size_t model_count(std::string_view body);
std::vector<std::string> model_ids(std::string_view body);

// The failure text of an answer whose status is not 2xx.
std::string http_status_text(long status);

inline bool is_success(long status) { return status >= 200 && status < 300; }

}  // namespace quarry::doctor
