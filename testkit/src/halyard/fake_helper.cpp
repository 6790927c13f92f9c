/*
 * Installs and starts the fake helper program for tests, waits for its processes to vanish, and
 * parses the record file it writes. The record is made of tab-separated lines, one for each event
 * in a helper's life.
 */
#include "testkit/halyard/fake_helper.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <sstream>
#include <stdexcept>

namespace testkit {

std::filesystem::path fakeHelperProgram() { return TESTKIT_FAKE_HELPER; }

pid_t startLeftover(const std::filesystem::path& program) {
  // The shell starts the helper in the background, prints its pid and exits, so the helper is not
  // a child of the caller. Its output is redirected because it would otherwise hold the pipe open.
  FILE* out = ::popen(("'" + program.string() + "' watch >/dev/null 2>&1 & echo $!").c_str(), "r");
  if (out == nullptr) return -1;
  char line[32] = {};
  const bool read = std::fgets(line, sizeof line, out) != nullptr;
  ::pclose(out);
  return read ? static_cast<pid_t>(std::atoi(line)) : -1;
}

// Polls for up to about 20 seconds, since waitpid works only for the caller's own children.
bool processGone(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    if (!std::filesystem::exists("/proc/" + std::to_string(pid) + "/exe")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::filesystem::path installFakeHelper(const std::filesystem::path& folder, std::string_view name) {
  std::filesystem::create_directories(folder);
  const auto target = folder / name;
  std::filesystem::copy_file(fakeHelperProgram(), target, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(target, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
  return target;
}

std::vector<FakeHelperEvent> readFakeHelperRecord(const std::filesystem::path& file) {
  std::vector<FakeHelperEvent> events;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    // Every event needs a kind, a pid and a program name; a shorter line is skipped.
    if (fields.size() < 3) continue;
    FakeHelperEvent event;
    event.started = fields[0] == "start";
    event.ready = fields[0] == "ready";
    event.pid = static_cast<pid_t>(std::stol(fields[1]));
    event.program = fields[2];
    // Splitting drops an empty last field, so a start line with no NO_COLOR value and no arguments
    // has only three fields.
    if (event.started && fields.size() >= 4) {
      event.noColor = fields[3];
      event.args.assign(fields.begin() + 4, fields.end());
    }
    events.push_back(std::move(event));
  }
  return events;
}

}  // namespace testkit
