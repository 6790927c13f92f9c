#pragma once
// Small process utilities of the helper manager: finding a helper program, running a command
// for its output, the helpers.pid file, and ending helpers left over from an earlier run.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halyard {

// Where the helper programs are looked for, in order: the "helpers" folder beside the app's
// executable (the build links the built quarry and tessel there), /usr/local/bin, ~/.local/bin.
std::vector<std::filesystem::path> defaultHelperFolders(const std::filesystem::path& appExecutable,
                                                        const std::filesystem::path& home);

// The first <folder>/<name> that is an executable file.
std::optional<std::filesystem::path> findHelperBinary(std::string_view name,
                                                      const std::vector<std::filesystem::path>& folders);

// Runs the program (no shell, standard error discarded) and gives its standard output when it
// exits with status 0 and the output is UTF-8; nothing when it cannot start, fails, prints
// something else or is still running after `timeLimit` (then it is killed).
std::optional<std::string> runForOutput(const std::filesystem::path& binary, const std::vector<std::string>& args,
                                        std::chrono::milliseconds timeLimit);

// helpers.pid: the ids in decimal, one per line, no line feed after the last; empty for none.
// Written atomically; failures are ignored.
void writePidFile(const std::filesystem::path& file, const std::vector<pid_t>& pids);
// The ids the file lists: lines split at line feeds, trimmed of spaces and tabs; lines that are
// not a signed 32-bit decimal number (an optional "+" or "-") are skipped. Empty when the file
// cannot be read.
std::vector<pid_t> readPidFile(const std::filesystem::path& file);

// The file name of the program a process runs (from /proc/<pid>/exe, which holds the whole
// path, unlike the 15-character command name); nothing when it cannot be read.
std::optional<std::string> processProgramName(pid_t pid);

// The names of the helper programs the app runs.
inline const std::vector<std::string> kHelperProgramNames = {"quarry", "courier", "tessel"};

// Ends what an earlier run left behind: SIGTERM to every id of helpers.pid that is greater
// than 1, belongs to this user, runs a program named in `programs` and is not a child of this
// process; then the file lists only this process's own helpers (and is deleted when there are
// none). Returns the ids signalled.
std::vector<pid_t> killStaleHelpers(const std::filesystem::path& pidFile,
                                    const std::vector<std::string>& programs = kHelperProgramNames);

}  // namespace halyard
