#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quarry/core/os_error.h"
#include "quarry/extract/readers.h"
#include "read_prefix.h"

namespace quarry {

// Reads at most `limit` bytes; the caller cuts to a character boundary afterwards.
Result<std::string> read_prefix(const std::filesystem::path& path, size_t limit) {
  auto failure = [&](int err) {
    return common::fail(Error(os_error_text(err)).context("could not read " + path.string()));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(errno);
  std::string bytes;
  bytes.resize(std::min<size_t>(limit, 64 * 1024));
  size_t used = 0;
  while (used < limit) {
    if (used == bytes.size()) bytes.resize(std::min(limit, bytes.size() * 2));
    ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return failure(err);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes.resize(used);
  return bytes;
}

Result<std::string> read_plain(const std::filesystem::path& path) {
  // Three bytes past the cap finish any character that straddles it; an incomplete sequence
  // at the very end of the read then lies beyond the cap and is cut with it.
  auto bytes = TRY(read_prefix(path, kTextCapBytes + 4));
  std::string text = lossy_utf8(bytes);
  cap_utf8(text);
  return text;
}

}  // namespace quarry
