#include "quarry/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quarry/paths/paths.h"

namespace quarry {
namespace {

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  auto failure = [&](std::string cause) {
    return common::fail(Error(std::move(cause)).context("could not read config file " + path.string()));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(os_error_text(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return failure(os_error_text(err));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!valid_utf8(text)) return failure("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

std::string default_database_path() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    return (std::filesystem::path(xdg) / "quarry" / "index.sqlite").string();
  }
  return "~/.local/share/quarry/index.sqlite";
}

Config Config::redacted() const {
  Config copy = *this;
  if (copy.llm.api_key) copy.llm.api_key = "<redacted>";
  if (copy.embeddings.api_key) copy.embeddings.api_key = "<redacted>";
  if (copy.service.http_token) copy.service.http_token = "<redacted>";
  return copy;
}

Result<std::filesystem::path> Config::index_dir() const {
  auto db = TRY(expand_tilde(index.database_path));
  // Only a root (or empty) path has no parent; a bare file name's parent is the empty path.
  if (db.empty() || db == db.root_path()) return db;
  return db.parent_path();
}

namespace config {

Result<LoadedConfig> load(const std::optional<std::filesystem::path>& path) {
  std::filesystem::path file;
  if (path) {
    file = *path;
  } else {
    file = TRY(app_support_dir()) / "config.toml";
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) return LoadedConfig{Config{}, file, false};
  }
  auto text = TRY(read_text_file(file));
  auto parsed = parse(text);
  if (!parsed.ok()) {
    return common::fail(std::move(parsed)
                            .error()
                            .context("config file is not valid TOML for quarry")
                            .context("in config file " + file.string()));
  }
  return LoadedConfig{std::move(*parsed), file, true};
}

}  // namespace config
}  // namespace quarry
