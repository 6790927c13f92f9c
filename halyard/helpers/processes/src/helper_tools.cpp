/*
 * Finds helper programs, runs one for its text output, and ends helpers an earlier run left
 * behind. Cleanup links the pieces: readPidFile turns helpers.pid into ids, /proc supplies each
 * process's owner, program and parent, and killStaleHelpers signals those that pass every test
 * before it rewrites or deletes the file. Nothing is kept in memory between calls, so the pid file
 * is the only state that carries over from one run to the next.
 */
#include "halyard/helpers/processes/helper_tools.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "common/atomic_file.h"
#include "common/child_process.h"
#include "common/read_file.h"
#include "common/utf8.h"

namespace halyard {

std::vector<std::filesystem::path> defaultHelperFolders(const std::filesystem::path& appExecutable,
                                                        const std::filesystem::path& home) {
  return {appExecutable.parent_path() / "helpers", "/usr/local/bin", home / ".local/bin"};
}

std::optional<std::filesystem::path> findHelperBinary(std::string_view name,
                                                      const std::vector<std::filesystem::path>& folders) {
  for (const auto& folder : folders) {
    const auto candidate = folder / name;
    std::error_code ec;
    // Both tests are needed: a folder usually has its execute bit set, so access() alone would
    // accept a folder named like the helper. The error code keeps a missing folder from throwing;
    // it just moves the search on.
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> runForOutput(const std::filesystem::path& binary, const std::vector<std::string>& args,
                                        std::chrono::milliseconds timeLimit) {
  common::ChildOptions options;
  options.time_limit = timeLimit;
  // 1 << 20 is 1,048,576, so the cap on standard output is 1 MiB.
  options.max_stdout = size_t{1} << 20;
  options.max_stderr = 0;
  auto run = common::run_child(binary, args, options);
  if (!run.ok() || !run->succeeded() || !common::is_valid_utf8(run->out)) return std::nullopt;
  // The text is a member of the result, not a local variable, so without std::move it would be
  // copied.
  return std::move(run->out);
}

void writePidFile(const std::filesystem::path& file, const std::vector<pid_t>& pids) {
  std::string text;
  for (size_t i = 0; i < pids.size(); ++i) {
    if (i > 0) text += '\n';
    text += std::to_string(pids[i]);
  }
  (void)common::write_file_atomic(file, text);
}

std::vector<pid_t> readPidFile(const std::filesystem::path& file) {
  auto text = common::read_whole_file(file);
  std::vector<pid_t> pids;
  if (!text.ok()) return pids;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    // The last line may have no line feed. For "12\n7" the first pass cuts at 2 and drops 3
    // characters; the second finds no line feed, takes "7" and drops 1, which ends the loop.
    rest.remove_prefix(std::min(end + 1, rest.size()));
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // std::from_chars accepts a minus sign but not a plus sign, so the plus is removed first.
    if (line.starts_with('+')) line.remove_prefix(1);
    int32_t value = 0;
    const auto [at, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    // The end pointer must reach the end of the line: "12x" parses as 12 but stops at the x and is
    // skipped. 2147483648 does not fit and comes back as an error.
    if (line.empty() || ec != std::errc() || at != line.data() + line.size()) continue;
    pids.push_back(value);
  }
  return pids;
}

std::optional<std::string> processProgramName(pid_t pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::nullopt;
  std::string name = target.filename().string();
  constexpr std::string_view deleted = " (deleted)";  // the program's file was replaced since
  // Without this, a helper whose file was replaced while it ran would match no name in
  // killStaleHelpers. "quarry (deleted)" has 16 characters, less 10 leaves "quarry".
  if (name.ends_with(deleted)) name.resize(name.size() - deleted.size());
  return name;
}

namespace {

// The parent process of `pid` from /proc/<pid>/stat (the field after the command name, which
// may itself hold spaces and parentheses); nothing when it cannot be read.
std::optional<pid_t> parentOf(pid_t pid) {
  auto stat = common::read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return std::nullopt;
  // The search runs from the end because the command name may hold a ")" itself. In "42 (my prog)
  // S 7 ..." the last one is at 11, so the parent's id starts at 15.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 4 > stat->size()) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 4);  // ") S " then the parent
  int32_t parent = 0;
  const auto [at, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
  if (ec != std::errc() || at == rest.data()) return std::nullopt;
  return parent;
}

}  // namespace

std::vector<pid_t> killStaleHelpers(const std::filesystem::path& pidFile, const std::vector<std::string>& programs) {
  std::vector<pid_t> signalled;
  std::vector<pid_t> ours;
  for (pid_t pid : readPidFile(pidFile)) {
    // To kill(), 0 means the caller's own process group and -1 every process it may signal, so
    // such ids must never get that far.
    if (pid <= 1) continue;
    struct stat owner {};
    // A process that has already ended has no /proc entry, so its id is dropped here.
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &owner) != 0 || owner.st_uid != ::getuid()) continue;
    const auto name = processProgramName(pid);
    // Ids are reused: the number in the file may now belong to some other program of this user,
    // which the name test spares.
    if (!name || std::find(programs.begin(), programs.end(), *name) == programs.end()) continue;
    // A child of this very run (the model server the first-run tour started before the rest)
    // is no leftover: it stays, and stays listed.
    if (parentOf(pid) == ::getpid()) {
      ours.push_back(pid);
      continue;
    }
    if (::kill(pid, SIGTERM) == 0) signalled.push_back(pid);
  }
  std::error_code ec;
  // Ids that were skipped or signalled leave the file too; only children of this process are
  // written back.
  if (ours.empty()) std::filesystem::remove(pidFile, ec);
  else writePidFile(pidFile, ours);
  return signalled;
}

}  // namespace halyard
