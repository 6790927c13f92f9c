/*
 * Lists the indexable files below a source root. scan_tree checks the root, compiles the exclude
 * globs and lowercases the configured extensions, then hands them to a Walker, which descends
 * folder by folder and gathers results and oversize counts in its own fields. Trouble with the
 * root or a glob fails the whole scan, whereas an unreadable entry further down is logged and
 * skipped. The list is sorted by relative path at the end, because readdir promises no order.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>

#include "common/log.h"
#include "quarry/core/text.h"
#include "quarry/core/os_error.h"
#include "quarry/extract/readers.h"
#include "quarry/scan/excludes.h"
#include "quarry/scan/scan.h"

namespace quarry {
namespace {

constexpr const char* kTarget = "quarry::scan";

// Holds references to the globs and extensions, so both must outlive the walk. The extensions must
// already be in lower case, since consider_file lowercases only the file's own.
struct Walker {
  const Excludes& excludes;
  const std::vector<std::string>& extensions;
  // In bytes; 0 means no limit.
  uint64_t limit;
  std::vector<ScannedFile> out;
  // Files left out for their size, for one warning at the end that names the first few.
  uint64_t too_large = 0;
  std::vector<std::string> too_large_first;

  // `dir` is the folder's full path; `rel_prefix` its relative path followed by "/" (empty
  // for the root).
  void walk(const std::string& dir, const std::string& rel_prefix) {
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) {
      common::log(common::LogLevel::Warn, kTarget,
                  "scan: skipping unreadable entry: " + dir + ": " + os_error_text(errno));
      return;
    }
    // Belongs to `handle` and is valid only until closedir, so all fstatat calls must come before
    // that.
    const int dir_fd = ::dirfd(handle);
    // Subfolders are collected and walked after closedir, so only one folder stream is open at a
    // time however deep the tree is.
    std::vector<std::pair<std::string, std::string>> subfolders;
    for (;;) {
      // readdir returns null both at the end and on failure; only an errno that was cleared
      // beforehand tells the two apart.
      errno = 0;
      const dirent* entry = ::readdir(handle);
      if (entry == nullptr) {
        if (errno != 0)
          common::log(common::LogLevel::Warn, kTarget,
                      "scan: skipping unreadable entry: " + dir + ": " + os_error_text(errno));
        break;
      }
      const std::string_view raw_name = entry->d_name;
      if (raw_name == "." || raw_name == ".." || raw_name.starts_with('.')) continue;
      unsigned char type = entry->d_type;
      // Some file systems do not fill in d_type, so the entry is looked up without following a
      // link.
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          common::log(
              common::LogLevel::Warn, kTarget,
              "scan: skipping unreadable entry: " + dir + "/" + entry->d_name + ": " + os_error_text(errno));
          continue;
        }
        // DT_LNK here stands for anything that is neither folder nor regular file; the check below
        // drops all of those alike.
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      // The name is kept as the file system has it, whatever its bytes: two names that differ
      // only in bytes that are not UTF-8 are two files, and each must be found again by its name.
      const std::string name(raw_name);
      if (type == DT_DIR) {
        std::string rel = rel_prefix + name;
        if (excludes.matches(rel) || excludes.matches(rel + "/x")) continue;
        subfolders.emplace_back(dir + "/" + std::string(raw_name), rel + "/");
        continue;
      }
      if (type != DT_REG) continue;
      consider_file(dir_fd, dir, raw_name, name, rel_prefix);
    }
    ::closedir(handle);
    for (const auto& [path, rel] : subfolders) walk(path, rel);
  }

  void consider_file(int dir_fd, const std::string& dir, std::string_view raw_name, const std::string& name,
                     const std::string& rel_prefix) {
    // Only the last dot counts: "a.tmp.txt" has the extension "txt" and "Scan.PDF" becomes "pdf".
    auto dot = name.rfind('.');
    if (dot == std::string::npos) return;
    const std::string ext = ascii_lower(std::string_view(name).substr(dot + 1));
    if (std::find(extensions.begin(), extensions.end(), ext) == extensions.end()) return;
    // A configured extension is not enough; a file kind must exist for it as well.
    auto kind = file_kind_from_extension(ext);
    if (!kind) return;
    std::string rel = rel_prefix + name;
    if (excludes.matches(rel)) return;
    const std::string abs = dir + "/" + std::string(raw_name);
    struct stat st;
    if (::fstatat(dir_fd, std::string(raw_name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      common::log(common::LogLevel::Warn, kTarget,
                  "scan: could not stat " + abs + ": " + os_error_text(errno));
      return;
    }
    if (!S_ISREG(st.st_mode)) return;  // replaced while the folder was being listed
    const auto size = static_cast<uint64_t>(st.st_size);
    // A file of exactly the limit is kept: with 1 MB, 1048576 bytes pass and 1048577 do not.
    if (limit != 0 && size > limit) {
      common::log(common::LogLevel::Info, kTarget,
                  "scan: skipping " + rel + " (" + std::to_string(size / 1'048'576) + " MB > max_file_mb)");
      // Every oversize file is counted, but only the first three names are kept for the closing
      // warning.
      if (++too_large <= 3) too_large_first.push_back(quarry::text::display_name(rel));
      return;
    }
    out.push_back(ScannedFile{std::move(rel), abs, size, mtime_ms_of(st), false, *kind, std::nullopt});
  }
};

}  // namespace

// Times before 1970 become 0, and fractions of a millisecond are cut off: 2 s and 1,999,999 ns
// give 2001.
int64_t mtime_ms_of(const struct ::stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

uint64_t max_file_bytes(const Config& config) {
  const uint64_t mb = config.source.max_file_mb;
  // A product that would overflow yields 0, which Walker takes as no limit, rather than wrapping
  // round to a small one.
  if (mb > std::numeric_limits<uint64_t>::max() / 1'048'576) return 0;
  return mb * 1'048'576;
}

namespace {

// An extension in the configuration that no reader handles would make its files vanish
// without a word; it is named once per process (the watch scans again and again).
void warn_unreadable_extension(const std::string& ext) {
  // The set is shared by all scans in the process, so the mutex guards it when scans run on
  // several threads.
  static std::mutex mutex;
  static std::set<std::string> warned;
  std::lock_guard lock(mutex);
  if (!warned.insert(ext).second) return;
  common::log(common::LogLevel::Warn, kTarget,
              "[source] include_extensions lists \"" + ext +
                  "\", a kind of file quarry cannot read; such files are skipped");
}

}  // namespace

Result<std::vector<ScannedFile>> scan_tree(const std::filesystem::path& root, const Config& config) {
  std::error_code ec;
  // Follows links, so a root that links to a folder is accepted. With `ec` passed, a failed lookup
  // returns false instead of throwing.
  if (!std::filesystem::is_directory(root, ec)) {
    return common::fail(Error("source root " + root.string() + " does not exist or is not a directory"));
  }
  // Walker only logs a folder it cannot open, so without this probe an unreadable root would come
  // back as a successful, empty scan.
  if (DIR* probe = ::opendir(root.c_str()); probe == nullptr) {
    const int err = errno;
    if (err == EACCES || err == EPERM) {
      // No privacy grant exists to ask for here; the fix is the folder's own permissions.
      return common::fail(
          Error("reading " + root.string() +
                " was denied — give this user read access to the folder (check its permissions and "
                "those of its parents); the systemd user service runs as the same user"));
    }
    return common::fail(Error(os_error_text(err)).context("could not read " + root.string()));
  } else {
    ::closedir(probe);
  }
  // A glob that does not compile ends the scan here, before anything is listed.
  const Excludes excludes = TRY(Excludes::compile(config.source.exclude_globs));
  std::vector<std::string> extensions;
  for (const auto& ext : config.source.include_extensions) {
    extensions.push_back(ascii_lower(ext));
    if (!file_kind_from_extension(extensions.back())) warn_unreadable_extension(extensions.back());
  }

  Walker walker{excludes, extensions, max_file_bytes(config), {}, 0, {}};
  // Trailing slashes go so that joined paths do not contain "//"; a root of "/" keeps its only
  // character.
  std::string root_text = root.string();
  while (root_text.size() > 1 && root_text.ends_with('/')) root_text.pop_back();
  walker.walk(root_text, "");
  if (walker.too_large > 0) {
    std::string names;
    for (const auto& name : walker.too_large_first) names += (names.empty() ? "" : ", ") + name;
    // With five oversize files, three are named and " and 2 more" follows.
    if (walker.too_large > walker.too_large_first.size())
      names += " and " + std::to_string(walker.too_large - walker.too_large_first.size()) + " more";
    common::log(common::LogLevel::Warn, kTarget,
                "scan: " + std::to_string(walker.too_large) + " file(s) larger than [source] max_file_mb = " +
                    std::to_string(config.source.max_file_mb) + " are not indexed (" + names +
                    "); raise max_file_mb in config.toml to index them");
  }
  std::stable_sort(walker.out.begin(), walker.out.end(),
                   [](const ScannedFile& a, const ScannedFile& b) { return a.rel_path < b.rel_path; });
  // `out` is a member and not a local variable, so without std::move the whole vector would be
  // copied.
  return std::move(walker.out);
}

namespace scan {

// Works on the text alone and never asks the file system. With the root "/r/docs" (7 characters),
// "/r/docs/a.md" loses 8 and becomes "a.md". The character after the root must be a slash, so
// "/r/docsx/a.md" is not taken as lying below it and keeps its full path. The root itself gives an
// empty string.
std::string rel_path(const std::filesystem::path& root, const std::filesystem::path& path) {
  std::string base = root.string();
  while (base.size() > 1 && base.ends_with('/')) base.pop_back();
  std::string text = path.string();
  if (text == base) {
    text.clear();
  } else if (text.size() > base.size() && text.starts_with(base) &&
             (base == "/" || text[base.size()] == '/')) {
    text.erase(0, base == "/" ? 1 : base.size() + 1);
  }
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace scan
}  // namespace quarry
