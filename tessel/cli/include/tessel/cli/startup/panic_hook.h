#pragma once
// The crash report: when a thread ends the process through an uncaught exception or
// std::terminate, or by a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT), the hook
// logs "tessel panic" (JSON-lines file and standard error) and writes a crash file
// "panic-<pid>.txt" into the logs folder. It only records; the process then ends as it would
// have without the hook. The crash file holds "payload: ", "file: ", "line: ", "col: " and
// "thread: " lines, then the backtrace when one was captured; a second report replaces it.
//
// The signal path runs inside the signal handler: it allocates nothing, takes no lock that
// another thread may hold, and uses only async-signal-safe system calls. It writes the log
// line straight to the log file, since the background writer cannot be waited for there.

#include <filesystem>

namespace tessel::panic_hook {

// Crash reports carry a stack backtrace when this is set to anything but "0".
inline constexpr const char* kBacktraceVariable = "TESSEL_BACKTRACE";

// Whether a value of kBacktraceVariable turns backtraces on (unset: off).
bool backtrace_enabled(const char* value);

// The first call installs the hook for the whole process, keeping `logs_dir` for every later
// report; later calls change nothing. Install it after logging is set up: the hook keeps the
// log file and the filter's verdict on its event as they are then.
void install(const std::filesystem::path& logs_dir);

}  // namespace tessel::panic_hook
