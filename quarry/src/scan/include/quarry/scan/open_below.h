#pragma once
// Opening a file below the source root so that what is read is what the scan's rules allow:
// each folder on the way, then the file, is opened relative to the one before without
// following symbolic links, and the file's type comes from the open descriptor. Replacing any
// part of the path with a link, before or during the open, can then never lead outside the
// root.

#include <sys/stat.h>

#include <filesystem>
#include <string_view>

#include "common/fd.h"
#include "quarry/core/error.h"

namespace quarry {

struct OpenedFile {
  common::UniqueFd fd;
  struct ::stat st {};  // of the open descriptor
};

// The root folder itself; a root that is a symbolic link to a folder counts as that folder.
Result<common::UniqueFd> open_root(const std::filesystem::path& root);

// `rel_path` (components joined by "/") below the root folder open as `root_fd`; fails for a
// link anywhere on the way, for anything but a regular file, and when a part is missing
// (the error then holds ENOENT or ENOTDIR, see `missing`).
struct OpenFailure {
  Error error;
  bool missing = false;  // the path does not exist (as opposed to refused or unreadable)
};
common::Result<OpenedFile, OpenFailure> open_below(int root_fd, std::string_view rel_path);

}  // namespace quarry
