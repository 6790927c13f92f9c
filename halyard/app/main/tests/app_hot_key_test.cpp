// Alt+Space under a real X server (Xvfb): with another window focused, the key brings the app's
// window forward. Skips when Xvfb, xdotool or xev is missing.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "testkit/child_process.h"
#include "testkit/required_check.h"
#include "testkit/run_command.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts a private X display, the app and a competing xev window in that order, and waits for each
// to show itself before the next step relies on it. Those waits go through one polling helper, and
// the X state is read by running xdotool against the display. Focus is moved to xev and confirmed
// there before the key is sent, so a pass needs focus to change afterwards.
constexpr const char* kApp = HALYARD_APP;

// Strips trailing whitespace only, so the newline ending a command's output does not spoil
// comparisons; the cast is needed because std::isspace is undefined for negative char values.
std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

bool found(const char* program) { return testkit::run_command(std::string("command -v ") + program).status == 0; }

// The check runs at least once, and once more after the deadline, so it must be repeatable; a slow
// check can overrun the limit.
template <class Check>
bool eventually(Check check, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return check();
}

TEST(AppHotKeyTest, AltSpaceBringsTheWindowForward) {
  for (const char* program : {"Xvfb", "xdotool", "xev"}) {
    if (!found(program)) TESTKIT_SKIP_OR_FAIL(std::string(program) + " is not installed (./x setup installs it)");
  }
  testkit::TempDir home{"bramble-hotkey"};
  home.write(".local/share/vellmar/config.json", R"({"inferenceURL":"http://127.0.0.1:9/v1","model":"m"})");
  // Starts between 90 and 149 and steps past displays whose lock file exists: pid 12345 gives 90 +
  // 45 = 135, or 136 if 135 is locked.
  int display = 90 + ::getpid() % 60;
  while (fs::exists("/tmp/.X" + std::to_string(display) + "-lock")) ++display;
  const std::string name = ":" + std::to_string(display);
  testkit::ChildProcess xvfb("/usr/bin/env", {"Xvfb", name, "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, {},
                             home.path() / "xvfb.log");
  const std::string x = "DISPLAY=" + name + " ";
  ASSERT_TRUE(eventually([&] { return testkit::run_command(x + "xdotool getdisplaygeometry").status == 0; }))
      << xvfb.log();

  testkit::ChildProcess app(kApp, {}, {"DISPLAY=" + name, "QT_QPA_PLATFORM=xcb", "HOME=" + home.path().string(),
                                       "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR=", "QUARRY_NO_SYSTEMCTL=1",
                                       "DBUS_SESSION_BUS_ADDRESS=disabled:"},
                            home.path() / "app.log");
  const fs::path log = home.path() / ".local/share/vellmar/logs/halyard.log";
  ASSERT_TRUE(eventually([&] { return testkit::read_file(log).find("ready: statusItem=") != std::string::npos; }, 30s))
      << app.log();
  ASSERT_NE(testkit::read_file(log).find("hotkey=1"), std::string::npos) << testkit::read_file(log);

  testkit::ChildProcess other("/usr/bin/env", {"xev", "-name", "other"}, {"DISPLAY=" + name}, home.path() / "xev.log");
  std::string otherWindow;
  // The search may print nothing until xev's window exists, so an empty result means try again.
  ASSERT_TRUE(eventually([&] {
    otherWindow = trimmed(testkit::run_command(x + "xdotool search --name '^other$'").out);
    return !otherWindow.empty();
  }));
  testkit::run_command(x + "xdotool windowfocus " + otherWindow);
  ASSERT_TRUE(eventually([&] { return trimmed(testkit::run_command(x + "xdotool getwindowfocus").out) == otherWindow; }));

  testkit::run_command(x + "xdotool key alt+space");
  // Compares process ids, so whichever of the app's windows has focus counts.
  EXPECT_TRUE(eventually([&] {
    const std::string focused = trimmed(testkit::run_command(x + "xdotool getwindowfocus").out);
    return trimmed(testkit::run_command(x + "xdotool getwindowpid " + focused).out) == std::to_string(app.pid());
  })) << trimmed(testkit::run_command(x + "xdotool getwindowfocus").out);
}

}  // namespace
