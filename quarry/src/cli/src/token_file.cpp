#include "quarry/cli/token_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/atomic_file.h"
#include "quarry/core/os_error.h"
#include "quarry/core/text.h"

namespace quarry::cli {
namespace {

Result<std::string> random_hex_token() {
  auto failure = [](std::string cause) {
    return common::fail(Error(std::move(cause)).context("could not read random bytes for the token"));
  };
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(os_error_text(errno));
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : 0;
      ::close(fd);
      return failure(err != 0 ? os_error_text(err) : std::string("unexpected end of file"));
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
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
  {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      std::string content;
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(n));
      ::close(fd);
      std::string_view trimmed = text::trim(content);
      if (n == 0 && !trimmed.empty()) return std::string(trimmed);
    }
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
