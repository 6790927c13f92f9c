/*
 * Builds the paths from quarry's base folders and makes the app's data folder on request.
 */
#include "halyard/base/foundation/app_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "quarry/paths/paths.h"

namespace halyard {

common::Result<AppPaths, std::string> AppPaths::fromEnvironment() {
  auto home = quarry::home_dir();
  auto data = quarry::data_home();
  auto config = quarry::config_home();
  auto quarryData = quarry::app_support_dir();
  // The first failure in this order is the one returned, so past the loop all four hold values.
  for (const auto* part : {&home, &data, &config, &quarryData}) {
    if (!part->ok()) return common::fail(part->error().display());
  }
  return AppPaths{*home, *data, *config, *quarryData / "config.toml"};
}

std::filesystem::path AppPaths::engineConfig(std::string_view engine) const {
  return engine == "quarry" ? quarryConfig : courierConfig();
}

std::filesystem::path AppPaths::expandTilde(std::string_view path) const {
  if (path == "~") return home;
  // "~/a/b" gives home/a/b, while "~bob/a" stays as spelled.
  if (path.starts_with("~/")) return home / std::filesystem::path(path.substr(2));
  return std::filesystem::path(path);
}

// Only the last folder is made with 0700; its parents take the default mode. A failure to make
// them is left for mkdir to hit, and a plain file of that name gives false.
bool AppPaths::ensureAppData() const {
  const auto folder = appData();
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) == 0) return true;
  return errno == EEXIST && std::filesystem::is_directory(folder, ec);
}

}  // namespace halyard
