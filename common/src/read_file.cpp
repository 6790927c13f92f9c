/*
 * Opens and reads files through POSIX calls and hands errno back as an error_code; read_whole_file
 * gathers the pieces that read_chunks passes to its callback.
 */
#include "common/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace common {
namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

}  // namespace

Result<UniqueFd, std::error_code> open_for_reading(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(last_error());
  return fd;
}

// Leaves fd open for its owner. A callback that returns false ends the reading early, which still
// counts as success. Its view points into buf, so it must copy what it keeps.
Result<void, std::error_code> read_chunks(int fd, const std::function<bool(std::string_view)>& fn) {
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (n == 0 || !fn(std::string_view(buf, static_cast<size_t>(n)))) return {};
  }
}

Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  UniqueFd fd = TRY(open_for_reading(path));
  std::string out;
  struct stat st {};
  // The size is just a hint that saves reallocations; /proc files report 0 yet have content.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  TRY_VOID(read_chunks(fd.get(), [&](std::string_view piece) {
    out.append(piece);
    return true;
  }));
  return out;
}

}  // namespace common
