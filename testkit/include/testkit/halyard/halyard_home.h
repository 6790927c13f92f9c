#pragma once
// A temporary home for a Halyard test: $HOME points at a fresh folder and the XDG variables
// are unset for the value's lifetime, so AppPaths (and quarry's own path functions) resolve
// under it: data in home/.local/share, configuration in home/.config.

#include <filesystem>
#include <string_view>

#include "halyard/base/foundation/app_paths.h"
#include "testkit/temp_dir.h"

namespace testkit {

class HalyardHome {
 public:
  HalyardHome();

  const std::filesystem::path& path() const { return dir_.path(); }
  const halyard::AppPaths& paths() const { return paths_; }
  // Writes a file under the home (parents created) and returns its path.
  std::filesystem::path write(std::string_view relative, std::string_view contents) const {
    return dir_.write(relative, contents);
  }

 private:
  TempDir dir_;
  ScopedEnv home_;
  ScopedEnv dataHome_;
  ScopedEnv configHome_;
  halyard::AppPaths paths_;
};

}  // namespace testkit
