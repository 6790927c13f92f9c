#pragma once
// The fake helper program: one test binary that stands in for quarry, courier and tessel.
// Install a copy under the helper's name in a folder the helper manager searches (the name
// matters: leftover helpers are recognised by their program's file name). What it does comes
// from its arguments (as the app calls the real programs) and from the environment it inherits:
//
//   connect --token-only        prints $FAKE_HELPER_TOKEN (surrounded by blanks) and exits 0;
//                               exits 1 when the variable is unset
//   --config F config show      prints F and exits 0, or exits 1 when F contains the text of
//                               $FAKE_HELPER_CONFIG_REJECT
//   serve --http HOST:PORT      $FAKE_HELPER_MCP: by default "serve", an MCP service
//                               (testkit::FakeMcpServer with the token above and one tool,
//                               "search") on 127.0.0.1:PORT until terminated
//   serve --model DIR ... --port PORT ...
//                               $FAKE_HELPER_INFERENCE: by default "serve", GET /v1/models on
//                               127.0.0.1:PORT listing the model id DIR's last component
//   watch                       $FAKE_HELPER_WATCH: by default "sleep"
//   etl                         $FAKE_HELPER_ETL: by default "exit:0"
//
// A behaviour is "serve", "serve-after:MS" (serve once MS milliseconds have passed), "sleep"
// (until terminated), "sleep-past-term" (SIGTERM ignored, then a ready line in the record:
// until killed), "sleep:MS" (then exit 0) or "exit:N". Before anything else the program
// writes $FAKE_HELPER_STDERR (when set) and a line feed to standard error, and appends a start
// line to the record file $FAKE_HELPER_RECORD (when set); an end line follows when it exits by
// itself.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

namespace fake_helper_env {
inline constexpr const char* token = "FAKE_HELPER_TOKEN";
inline constexpr const char* configReject = "FAKE_HELPER_CONFIG_REJECT";
inline constexpr const char* mcp = "FAKE_HELPER_MCP";
inline constexpr const char* inference = "FAKE_HELPER_INFERENCE";
inline constexpr const char* watch = "FAKE_HELPER_WATCH";
inline constexpr const char* etl = "FAKE_HELPER_ETL";
inline constexpr const char* stderrText = "FAKE_HELPER_STDERR";
inline constexpr const char* record = "FAKE_HELPER_RECORD";
}  // namespace fake_helper_env

// The built fake helper program.
std::filesystem::path fakeHelperProgram();

// Copies the program into `folder` (created when missing) as `name`; returns the copy's path.
std::filesystem::path installFakeHelper(const std::filesystem::path& folder, std::string_view name);

// Starts `program` with "watch" apart from this process, as an earlier run of the app would have
// left it: the shell that started it has gone, so this process is not its parent. Its id, or -1.
pid_t startLeftover(const std::filesystem::path& program);
// Whether the process is gone (waits up to 20 s).
bool processGone(pid_t pid);

// One line of the record file.
struct FakeHelperEvent {
  bool started = true;  // false: the end of that process, or its ready line
  bool ready = false;   // it is ready (ignores SIGTERM now)
  pid_t pid = 0;
  std::string program;            // the file name it ran as
  std::vector<std::string> args;  // with a start
  std::string noColor;            // the value of NO_COLOR it saw ("" when unset), with a start
};
std::vector<FakeHelperEvent> readFakeHelperRecord(const std::filesystem::path& file);

}  // namespace testkit
