#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/read_file.h"
#include "quarry/core/os_error.h"
#include "quarry/extract/readers.h"
#include "read_prefix.h"

namespace quarry {

// Reads at most `limit` bytes; the caller cuts to a character boundary afterwards.
Result<std::string> read_prefix(const std::filesystem::path& path, size_t limit) {
  auto failure = [&](std::error_code code) {
    return common::fail(Error(os_error_text(code.value())).context("could not read " + path.string()));
  };
  auto fd = common::open_for_reading(path);
  if (!fd) return failure(fd.error());
  return read_prefix(fd->get(), path, limit);
}

Result<std::string> read_prefix(int fd, const std::filesystem::path& path, size_t limit) {
  std::string bytes(std::min<size_t>(limit, 64 * 1024), '\0');
  size_t used = 0;
  while (used < limit) {
    if (used == bytes.size()) bytes.resize(std::min(limit, bytes.size() * 2));
    const ssize_t n = ::pread(fd, bytes.data() + used, bytes.size() - used, static_cast<off_t>(used));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::fail(Error(os_error_text(errno)).context("could not read " + path.string()));
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

namespace {

std::string plain_text(const std::string& bytes) {
  std::string text = lossy_utf8(bytes);
  cap_utf8(text);
  return text;
}

}  // namespace

// Three bytes past the cap finish any character that straddles it; an incomplete sequence at
// the very end of the read then lies beyond the cap and is cut with it.
Result<std::string> read_plain(const std::filesystem::path& path) {
  return plain_text(TRY(read_prefix(path, kTextCapBytes + 4)));
}

Result<std::string> read_plain(int fd, const std::filesystem::path& path) {
  return plain_text(TRY(read_prefix(fd, path, kTextCapBytes + 4)));
}

// Decoding never shortens the bytes, so a file longer than the read holds more than the cap:
// the text was cut exactly when the cap cut it.
Result<ReadText> read_plain_text(int fd, const std::filesystem::path& path) {
  ReadText out{lossy_utf8(TRY(read_prefix(fd, path, kTextCapBytes + 4))), false};
  out.cut = cap_utf8(out.text);
  return out;
}

}  // namespace quarry
