#include "quarry/cli/token_file.h"

#include <cstdint>

#include "common/atomic_file.h"
#include "common/hex.h"
#include "common/random.h"
#include "common/read_file.h"
#include "quarry/core/text.h"

namespace quarry::cli {
namespace {

Result<std::string> random_hex_token() {
  uint8_t bytes[32];
  if (auto filled = common::fill_random(bytes); !filled) {
    return common::fail(Error(std::move(filled).error()).context("could not read random bytes for the token"));
  }
  return common::hex_lower(bytes);
}

}  // namespace

Result<std::string> load_or_create_http_token(const Config& config) {
  const std::filesystem::path dir = TRY(config.index_dir());
  const std::filesystem::path file = dir / "http-token";
  if (config.service.http_token) {
    std::string_view trimmed = text::trim(*config.service.http_token);
    // A short token can be guessed by anyone who can reach the port.
    if (!trimmed.empty() && text::char_count(trimmed) < kMinConfiguredTokenChars) {
      return common::fail(Error("[service] http_token is " + std::to_string(text::char_count(trimmed)) +
                                " characters long; a bearer token needs at least " +
                                std::to_string(kMinConfiguredTokenChars) +
                                " — set a longer one, or remove the key to use the generated token in " +
                                file.string()));
    }
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (auto content = common::read_whole_file(file); content.ok()) {
    std::string_view trimmed = text::trim(*content);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  std::string token = TRY(random_hex_token());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return common::fail(Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")"));
  // The new file is written whole under a temporary name with mode 0600 and renamed over the
  // old one, so the token is never readable by others, not even for a moment.
  auto written = common::write_file_atomic(file, token, common::AtomicWriteOptions{0600});
  if (!written.ok()) {
    const auto& e = written.error();
    return common::fail(Error(e.code.message() + " (os error " + std::to_string(e.code.value()) + ")")
                            .context("could not write " + file.string()));
  }
  return token;
}

}  // namespace quarry::cli
