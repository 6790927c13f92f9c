// `quarry scan` on a terminal, where a progress line is redrawn below the log lines: the log
// lines shown are the ones the user asked for (-v), no more.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testkit/temp_dir.h"

namespace quarry::cli {
namespace {

#ifdef QUARRY_BINARY
// What `quarry <args>` writes to a terminal (both streams), run in a home with a small tree.
std::string on_a_terminal(const testkit::TempDir& home, const std::vector<std::string>& args) {
  int master = -1;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (child == 0) {
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("QUARRY_LOG");
    std::vector<char*> argv{const_cast<char*>(QUARRY_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(QUARRY_BINARY, argv.data());  // NOLINT: the child only execs
    ::_exit(121);
  }
  std::string out;
  char buffer[4096];
  for (;;) {
    pollfd fd{master, POLLIN, 0};
    if (::poll(&fd, 1, 30'000) <= 0) break;
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(master);
  int status = 0;
  ::waitpid(child, &status, 0);
  return out;
}

TEST(ScanTerminalTest, LogLinesAboveTheProgressLineKeepTheChosenLevel) {
  testkit::TempDir home("quarry-tty-home");
  home.write(".local/share/quarry/config.toml", "[embeddings]\nprovider = \"debug-hash\"\n");
  for (int i = 0; i < 20; ++i) home.write("Documents/note" + std::to_string(i) + ".md", "note " + std::to_string(i));
  struct Case {
    std::vector<std::string> args;
    bool info;
  } cases[] = {
      {{"scan", "--no-enrich"}, false},
      {{"-v", "scan", "--no-enrich"}, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(home / ".local/share/quarry/index.sqlite");
    std::filesystem::remove_all(home / ".local/share/quarry/index.sqlite-wal");
    std::filesystem::remove_all(home / ".local/share/quarry/index.sqlite-shm");
    const std::string shown = on_a_terminal(home, c.args);
    EXPECT_NE(shown.find("20 indexed"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("INFO ") != std::string::npos, c.info) << c.args[0] << "\n" << shown;
    EXPECT_EQ(shown.find("DEBUG "), std::string::npos) << c.args[0] << "\n" << shown;
  }
}
#endif

}  // namespace
}  // namespace quarry::cli
