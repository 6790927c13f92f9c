/*
 * Works out folders from the environment, with the password database as a last resort for the home
 * folder. The XDG lookups ask for the home folder only when their variable is unusable, so they
 * can succeed without one.
 */
#include "quarry/paths/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace quarry {

Result<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return std::filesystem::path(home);
  // getpwuid returns a pointer to storage that a later call may overwrite, so the text is copied
  // into a path at once.
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0') {
    return std::filesystem::path(pw->pw_dir);
  }
  return common::fail(Error(std::string(kNoHomeMessage)));
}

Result<std::filesystem::path> data_home() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    return std::filesystem::path(xdg);
  }
  auto home = TRY(home_dir());
  return home / ".local" / "share";
}

Result<std::filesystem::path> config_home() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    return std::filesystem::path(xdg);
  }
  auto home = TRY(home_dir());
  return home / ".config";
}

Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return common::fail(Error(ec.message()));
  return self;
}

Result<std::filesystem::path> app_support_dir() {
  auto base = TRY(data_home());
  return base / "quarry";
}

Result<std::filesystem::path> expand_tilde(std::string_view path) {
  auto home = TRY(home_dir());
  if (path == "~") return home;
  // The slash is dropped as well: joining "/docs" as an absolute path would replace the home
  // folder.
  if (path.starts_with("~/")) return home / std::filesystem::path(path.substr(2));
  return std::filesystem::path(path);
}

}  // namespace quarry
