// The two marks a twin carries: "hidden" (its name in the folder's freedesktop .hidden list)
// and the rich text's modification date.

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/read_file.h"
#include "file_marks.h"

namespace halyard::file_marks {

namespace fs = std::filesystem;

namespace {

// A missing list is an empty one, while an unreadable list gives nullopt. Callers need the
// difference: one may be created, the other must not be replaced.
std::optional<std::vector<std::string>> hiddenNames(const fs::path& folder) {
  auto list = folder / ".hidden";
  std::error_code ec;
  if (!fs::exists(list, ec)) return std::vector<std::string>{};
  auto text = common::read_whole_file(list);
  if (!text) return std::nullopt;
  std::vector<std::string> names;
  size_t start = 0;
  // Blank lines are dropped: "a\n\nb" gives "a" and "b". With no newline left, `end` becomes the
  // size and `start` passes it, which ends the loop.
  while (start <= text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    if (end > start) names.emplace_back(text->substr(start, end - start));
    start = end + 1;
  }
  return names;
}

bool writeHiddenNames(const fs::path& folder, const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += name + "\n";
  // The whole list is rewritten in one atomic step, so names the user put there must be among
  // those passed in.
  return common::write_file_atomic(folder / ".hidden", text).ok();
}

}  // namespace

bool isHidden(const fs::path& file) {
  auto names = hiddenNames(file.parent_path());
  if (!names) return false;
  auto name = file.filename().string();
  for (const auto& listed : *names) {
    if (listed == name) return true;
  }
  return false;
}

bool setHidden(const fs::path& file) {
  auto names = hiddenNames(file.parent_path());
  if (!names) return false;  // an unreadable list is never overwritten
  auto name = file.filename().string();
  for (const auto& listed : *names) {
    if (listed == name) return true;
  }
  names->push_back(name);
  return writeHiddenNames(file.parent_path(), *names);
}

void forgetHidden(const fs::path& file) {
  auto names = hiddenNames(file.parent_path());
  if (!names) return;
  auto name = file.filename().string();
  std::vector<std::string> kept;
  for (auto& listed : *names) {
    if (listed != name) kept.push_back(std::move(listed));
  }
  // The list is written only if a name was dropped, so forgetting an unlisted file neither creates
  // nor touches it. Moving names out leaves the old vector's size intact for this comparison.
  if (kept.size() != names->size()) writeHiddenNames(file.parent_path(), kept);
}

std::optional<fs::file_time_type> modificationDate(const fs::path& file) {
  std::error_code ec;
  auto time = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return time;
}

bool copyModificationDate(const fs::path& from, const fs::path& to) {
  struct stat source {};
  if (::stat(from.c_str(), &source) != 0) return false;
  struct timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_OMIT leaves the access time of the target as it is and makes the seconds field
  // irrelevant.
  times[0].tv_nsec = UTIME_OMIT;
  // Copying the timespec keeps the nanoseconds, so both files compare as equal.
  times[1] = source.st_mtim;
  return ::utimensat(AT_FDCWD, to.c_str(), times, 0) == 0;
}

}  // namespace halyard::file_marks
