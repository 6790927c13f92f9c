#pragma once
// The one-time download of a model file over HTTPS: fetched into a temporary file beside the
// target, checked against the size and SHA-256 that are expected of it and that the server
// publishes, and only then renamed into place. A failure leaves nothing behind.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/url_policy.h"
#include "quarry/core/error.h"
#include "quarry/download/progress.h"

namespace quarry::download {

struct Limits {
  long connect_timeout_seconds = 30;
  long stall_timeout_seconds = 60;  // a transfer that moves no byte for this long fails
  long total_timeout_seconds = 0;   // for the whole download, redirects included; 0: none
};

// What the file must be, when it is known beforehand. Whatever the server publishes (the
// model hub sends the size and SHA-256 of large files with the redirect to them) is checked
// as well.
struct Expected {
  std::optional<uint64_t> size;
  std::optional<std::string> sha256;  // 64 lower-case hexadecimal digits
};

// Fetches `url` to `target` (its folder must exist), every hop checked by `policy`; returns the
// number of bytes stored.
// Errors read "could not download {url}: {why}".
Result<uint64_t> fetch_file(const std::string& url, const std::filesystem::path& target, const common::UrlPolicy& policy,
                            const Limits& limits, const Expected& expected, Progress& progress);

// The HTTP status with which the server refused the file, when that is why fetch_file failed
// (a 403 or 404 from the model hub means it does not serve the file here); nothing otherwise.
std::optional<long> refused_status(const Error& error);

// Lower-case hexadecimal SHA-256 of a file's contents.
Result<std::string> file_sha256(const std::filesystem::path& path);

}  // namespace quarry::download
