/*
 * Reads a whole file into a string with POSIX calls, retrying interrupted reads and returning the
 * system's error text on failure.
 */
#include "tessel/loader/file_read.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessel::loader {

common::Result<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::fail(std::string(std::strerror(errno)));
  std::string data;
  struct stat st{};
  // The size is only a hint for the reservation. The loop reads until end of file, so a failed
  // fstat or a reported size of 0 does no harm.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before close, which may overwrite errno.
      std::string text = std::strerror(errno);
      ::close(fd);
      return common::fail(std::move(text));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace tessel::loader
