#include "common/file_read.h"

#include <cerrno>
#include <cstdio>
#include <memory>

namespace common {

Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  errno = 0;
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return fail(std::error_code(errno ? errno : ENOENT, std::generic_category()));
  std::string out;
  char buffer[1 << 16];
  while (true) {
    size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    out.append(buffer, n);
    if (n < sizeof buffer) break;
  }
  if (std::ferror(file.get())) return fail(std::error_code(errno ? errno : EIO, std::generic_category()));
  return out;
}

}  // namespace common
