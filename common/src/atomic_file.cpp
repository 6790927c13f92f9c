/*
 * Replaces a file's contents in one step by writing a temporary file in the same folder and
 * renaming it over the target. The order is write, sync, close, rename, so the new name appears
 * only once the data has been flushed. A failure before the rename leaves the old file untouched
 * and reports the step with its error code.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "common/fd.h"

namespace common {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// The default argument is evaluated at each call, so it reads errno as the last system call left
// it. Callers that clean up first pass a code saved beforehand.
Unexpected<AtomicWriteError> failure(const char* step, std::error_code code = last_error()) {
  return fail(AtomicWriteError{code, step});
}

}  // namespace

std::string AtomicWriteError::text(const std::filesystem::path& path) const {
  return std::string(step) + " " + path.string() + ": " + code.message();
}

Result<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& path, std::string_view contents,
                                                 const AtomicWriteOptions& options) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  // Hidden, unique per process and call, so concurrent writers never share a temporary.
  std::string temp_name = "." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                          std::to_string(counter.fetch_add(1));
  std::filesystem::path temp = folder / temp_name;

  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode.value_or(0666)));
  if (!fd) return failure("create");
  auto discard = [&](const char* step) {
    auto code = last_error();
    ::close(fd.release());
    ::unlink(temp.c_str());
    return failure(step, code);
  };
  // The mode given to open is reduced by the umask (0666 under 022 becomes 0644), so a requested
  // mode is set again exactly.
  if (options.mode && ::fchmod(fd.get(), *options.mode) != 0) return discard("create");
  if (!write_all(fd.get(), contents)) return discard("write");
  if (::fsync(fd.get()) != 0) return discard("sync");
  // Close can report a delayed write error. The descriptor is released first, so the destructor
  // does not close it again.
  if (::close(fd.release()) != 0) {
    auto code = last_error();
    ::unlink(temp.c_str());
    return failure("write", code);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    auto code = last_error();
    ::unlink(temp.c_str());
    return failure("rename", code);
  }
  // The data is in place; a folder that cannot be flushed only weakens crash safety.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
}

}  // namespace common
