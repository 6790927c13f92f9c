/*
 * Finds the folder that holds the program's state and builds the paths below it. resolve_home
 * picks the folder from TESSEL_HOME, a checkout marker or HOME, in that order, and home keeps the
 * first answer for the rest of the process. The folder getters hang off home and create their
 * folder on each call, while the getters for single files leave the file itself uncreated.
 */
#include "tessel/core/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <system_error>

#include "common/lazy_log.h"
#include "common/log.h"

namespace tessel::paths {
namespace {

constexpr const char* kTarget = "tessel_core::paths";

// A failed creation is not reported here: the path comes back either way, and the caller meets the
// error when it uses the folder.
std::filesystem::path ensure(std::filesystem::path folder) {
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return folder;
}

// Walks from the working directory up to the root and stops at the first folder with the marker,
// so the nearest one wins.
std::optional<std::filesystem::path> checkout_home() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  while (true) {
    // is_regular_file follows a symbolic link; a folder of that name does not count.
    if (std::filesystem::is_regular_file(dir / kCheckoutMarker, ec)) return dir / ".tessel";
    std::filesystem::path parent = dir.parent_path();
    // The root is its own parent, which ends the climb.
    if (parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

}  // namespace

void restrict_access(const std::filesystem::path& folder) {
  std::error_code ignored;
  if (!std::filesystem::exists(folder, ignored)) {
    // The mask applies while the folders are being made, so each new one, missing parents
    // included, starts without group or other access instead of being closed afterwards.
    const mode_t previous = ::umask(077);
    std::filesystem::create_directories(folder, ignored);
    ::umask(previous);
  }
  struct stat info {};
  // A path that is missing, is no folder or belongs to another user is left as it is.
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return;
  if ((info.st_mode & 077) == 0) return;
  // Keeps the owner's bits and drops the rest: 0755 becomes 0700, and 0550 becomes 0500.
  if (::chmod(folder.c_str(), info.st_mode & 0700) == 0) {
    common::log(common::LogLevel::Info, kTarget, "home folder made private to its owner", {{"path", folder.string()}});
  }
}

std::filesystem::path resolve_home() {
  std::filesystem::path home;
  const char* configured = std::getenv("TESSEL_HOME");
  // An empty value has '\0' here, so it takes the same warning branch as a relative one.
  if (configured && configured[0] == '/') {
    home = configured;
  } else {
    if (configured) {
      common::log(common::LogLevel::Warn, kTarget, "TESSEL_HOME must be absolute; ignoring",
                  {{"env", "TESSEL_HOME"}, {"path", configured}});
    }
    if (auto found = checkout_home()) {
      home = *found;
    } else if (const char* user_home = std::getenv("HOME")) {
      home = std::filesystem::path(user_home) / ".tessel";
    } else {
      home = ".tessel";
    }
  }
  ensure(home);
  COMMON_LOG(common::LogLevel::Debug, kTarget, "tessel home resolved", {{"path", home.string()}});
  return home;
}

std::filesystem::path home() {
  // A function-local static: resolved once, concurrent first callers wait for it.
  static const std::filesystem::path resolved = resolve_home();
  return resolved;
}

std::filesystem::path logs_dir() { return ensure(home() / "logs"); }
std::filesystem::path metrics_dir() { return ensure(home() / "metrics"); }
std::filesystem::path metrics_db_path() { return metrics_dir() / "runs.db"; }
std::filesystem::path ingest_buffer_dir() { return ensure(home() / "metrics" / "buffer" / "pending"); }
std::filesystem::path cache_dir() { return ensure(home() / "cache"); }
// Maps each namespace to one path component, with no two sharing a folder. A literal '%' becomes
// "%25", so the bare "%" for the empty name and the "%2E" for "." cannot come from other text: the
// namespace "%2E" gives "%252E".
std::string namespace_folder_name(std::string_view cache_namespace) {
  if (cache_namespace.empty()) return "%";
  if (cache_namespace == ".") return "%2E";
  if (cache_namespace == "..") return "%2E%2E";
  std::string name;
  for (char c : cache_namespace) {
    if (c == '%') name += "%25";
    else if (c == '/') name += "%2F";
    else if (c == '\0') name += "%00";
    else name += c;
  }
  return name;
}

// The encoding matters to the join as well: operator/ drops its left side when the right one is
// absolute, so a raw "/etc" would leave the cache.
std::filesystem::path kv_cache_dir(std::string_view cache_namespace) {
  return ensure(cache_dir() / "kv" / namespace_folder_name(cache_namespace));
}
std::filesystem::path profiles_path() { return home() / "profiles.toml"; }
std::filesystem::path projects_toml_path() { return home() / "projects.toml"; }

}  // namespace tessel::paths
