/*
 * Opens a file one path component at a time, each with openat on the folder opened just before it,
 * so that O_NOFOLLOW covers every component and not merely the last. open_root supplies the
 * starting descriptor, which open_below borrows and leaves open. The type check and the returned
 * stat data come from the opened descriptor itself, so they describe the very file the caller
 * receives.
 */
#include "quarry/scan/open_below.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "quarry/core/os_error.h"

namespace quarry {

// The root itself may be a symbolic link, as O_NOFOLLOW is not set here.
Result<common::UniqueFd> open_root(const std::filesystem::path& root) {
  common::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return common::fail(Error(os_error_text(errno)).context("could not open " + root.string()));
  return fd;
}

common::Result<OpenedFile, OpenFailure> open_below(int root_fd, std::string_view rel_path) {
  const std::string rel(rel_path);
  auto refuse = [&](int err) {
    if (err == ELOOP || err == EMLINK)
      return common::fail(OpenFailure{Error(rel + " is or lies behind a symbolic link; links are never followed")});
    // ENOTDIR counts as missing too: a parent folder in the path is now something else.
    const bool missing = err == ENOENT || err == ENOTDIR;
    return common::fail(OpenFailure{Error(os_error_text(err)).context("could not open " + rel), missing});
  };
  common::UniqueFd folder;
  int at = root_fd;
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    const std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // An empty part means an empty path or a leading, trailing or doubled slash: "sub//a.txt"
    // gives "sub", then "" at offset 4.
    if (part.empty() || part == "." || part == "..")
      return common::fail(OpenFailure{Error(rel + " is not a plain path below the source root")});
    if (slash == std::string::npos) {
      // O_NONBLOCK: a FIFO put in the file's place must not hang the open; it is refused below.
      common::UniqueFd file(::openat(at, part.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!file) return refuse(errno);
      OpenedFile out;
      if (::fstat(file.get(), &out.st) != 0) return refuse(errno);
      if (!S_ISREG(out.st.st_mode)) return common::fail(OpenFailure{Error(rel + " is not a regular file")});
      const int flags = ::fcntl(file.get(), F_GETFL);
      if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
      out.fd = std::move(file);
      return out;
    }
    common::UniqueFd next(::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // Saved first, because fstatat below may overwrite errno.
      int err = errno;
      // A link to a folder opened with O_DIRECTORY | O_NOFOLLOW may report ENOTDIR.
      struct ::stat st {};
      if (err == ENOTDIR && ::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        err = ELOOP;
      return refuse(err);
    }
    // The next folder had to be opened before this assignment, since `at` refers to the descriptor
    // that `folder` gives up here.
    folder = std::move(next);
    at = folder.get();
    start = slash + 1;
  }
}

}  // namespace quarry
