#include "quarry/cli/token_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>

#include "common/fd.h"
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

Error os_error(int code, const std::filesystem::path& file) {
  const std::error_code ec(code, std::generic_category());
  return Error(ec.message() + " (os error " + std::to_string(code) + ")").context("could not write " + file.string());
}

// The token in the file, or nothing when the file is missing or blank.
std::optional<std::string> read_token(const std::filesystem::path& file) {
  auto content = common::read_whole_file(file);
  if (!content.ok()) return std::nullopt;
  std::string_view trimmed = text::trim(*content);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The server and its clients may all start at once on a fresh home, each finding no token.
// Exactly one may publish its own: the new token is written whole, mode 0600, under a private
// name and hard-linked to the file's name, which fails if the name exists — so a token another
// process already published is never replaced, and every loser returns the winner's token.
// A blank file left behind is replaced under an exclusive lock on it, re-reading first, so two
// processes that both found it blank still agree.
Result<std::string> publish_token(const std::filesystem::path& file, std::string token) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path temp = file.parent_path() / ("." + file.filename().string() + ".new-" +
                                                           std::to_string(::getpid()) + "-" +
                                                           std::to_string(counter.fetch_add(1)));
  common::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return common::fail(os_error(errno, file));
  struct TempRemover {
    const std::filesystem::path& path;
    ~TempRemover() { ::unlink(path.c_str()); }
  } remove_temp{temp};
  if (::fchmod(fd.get(), 0600) != 0 || !common::write_all(fd.get(), token) || ::fsync(fd.get()) != 0) {
    return common::fail(os_error(errno, file));
  }
  if (::link(temp.c_str(), file.c_str()) == 0) {
    common::UniqueFd folder(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) ::fsync(folder.get());
    return token;
  }
  if (errno != EEXIST) return common::fail(os_error(errno, file));
  if (auto published = read_token(file)) return *published;

  common::UniqueFd existing(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!existing) {
    // Removed between our link and our read: take the name again from the start.
    if (errno == ENOENT && ::link(temp.c_str(), file.c_str()) == 0) return token;
    if (auto published = read_token(file)) return *published;
    return common::fail(os_error(errno, file));
  }
  if (::flock(existing.get(), LOCK_EX) != 0) return common::fail(os_error(errno, file));
  if (auto published = read_token(file)) return *published;
  if (::rename(temp.c_str(), file.c_str()) != 0) return common::fail(os_error(errno, file));
  common::UniqueFd folder(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.get());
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
  if (auto token = read_token(file)) return *token;
  std::string token = TRY(random_hex_token());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return common::fail(Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")"));
  return publish_token(file, std::move(token));
}

}  // namespace quarry::cli
