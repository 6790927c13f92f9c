#include "quarry/service/service.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "quarry/service/systemctl.h"
#include "quarry/service/unit_file.h"
#include "testkit/temp_dir.h"

namespace quarry::service {
namespace {

// A stand-in for systemctl: records each call's arguments as one line in "calls"; "enable"
// fails as many times as "enable-failures" says; "is-active" succeeds for the units listed in
// "active".
constexpr std::string_view kFakeSystemctl = R"(#!/bin/sh
dir=$(dirname "$0")
echo "$*" >> "$dir/calls"
case "$2" in
  enable)
    n=$(cat "$dir/enable-failures" 2>/dev/null || echo 0)
    if [ "$n" -gt 0 ]; then
      echo $((n - 1)) > "$dir/enable-failures"
      echo "Failed to enable unit: attempt left $n" >&2
      exit 1
    fi ;;
  is-active)
    grep -qx "$4" "$dir/active" 2>/dev/null && exit 0
    exit 3 ;;
esac
exit 0
)";

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest()
      : home_("HOME", (tmp_ / "home").c_str()),
        config_home_("XDG_CONFIG_HOME", (tmp_ / "config").c_str()),
        path_("PATH", (fake_.string() + ":/usr/bin:/bin").c_str()),
        skip_(std::string(kSkipVariable), nullptr),
        skip_other_(std::string(kSkipVariableOtherName), nullptr) {
    const auto script = tmp_.write("fake/systemctl", kFakeSystemctl);
    ::chmod(script.c_str(), 0755);
    std::filesystem::create_directories(linger_);
    config_.index.database_path = (tmp_ / "data" / "index.sqlite").string();
  }

  ServiceEnv env() { return ServiceEnv{out_, std::chrono::milliseconds(1), linger_}; }
  std::string calls() const { return testkit::read_file(fake_ / "calls"); }
  std::filesystem::path unit(std::string_view label) const {
    return tmp_ / "config" / "systemd" / "user" / unit_name(label);
  }
  void reset() {
    out_.str("");
    std::filesystem::remove(fake_ / "calls");
  }

  testkit::TempDir tmp_{"quarry-service"};
  std::filesystem::path fake_ = tmp_ / "fake";
  std::filesystem::path linger_ = tmp_ / "linger";
  testkit::ScopedEnv home_, config_home_, path_, skip_, skip_other_;
  Config config_;
  std::ostringstream out_;
};

TEST_F(ServiceTest, InstallWritesStartsAndReportsBothUnits) {
  ASSERT_TRUE(install(config_, std::nullopt, false, "127.0.0.1:8788", env()).ok());
  EXPECT_EQ(calls(),
            "--user stop com.quarry.watch.service\n"
            "--user daemon-reload\n"
            "--user enable --now com.quarry.watch.service\n"
            "--user stop com.quarry.serve.service\n"
            "--user daemon-reload\n"
            "--user enable --now com.quarry.serve.service\n");
  const std::string logs = (tmp_ / "data" / "logs").string();
  EXPECT_TRUE(std::filesystem::is_directory(logs));
  const std::string out = out_.str();
  EXPECT_EQ(out.substr(0, out.find("\nNOTE")),
            "wrote " + unit(kWatchLabel).string() +
                "\nloaded com.quarry.watch\n"
                "watch daemon indexes ~/Documents changes continuously\n"
                "wrote " +
                unit(kServeLabel).string() +
                "\nloaded com.quarry.serve\n"
                "MCP HTTP server kept running at http://127.0.0.1:8788/mcp\nrun `quarry connect` for the "
                "bearer token\n");
  EXPECT_NE(out.find("Check with: quarry service status\n"), std::string::npos);
  EXPECT_NE(out.find("loginctl enable-linger "), std::string::npos);
  const std::string serve = testkit::read_file(unit(kServeLabel));
  EXPECT_NE(serve.find("StandardOutput=append:" + logs + "/serve.log\n"), std::string::npos) << serve;
  EXPECT_EQ(installed_http_addr()->value_or("none"), "127.0.0.1:8788");

  reset();
  ASSERT_TRUE(status(config_, env()).ok());
  EXPECT_EQ(out_.str(),
            "com.quarry.watch: installed, not running\ncom.quarry.serve: installed, not running\nlogs: " +
                logs + "\n");
  tmp_.write("fake/active", "com.quarry.serve.service\n");
  reset();
  ASSERT_TRUE(status(config_, env()).ok());
  EXPECT_EQ(out_.str(),
            "com.quarry.watch: installed, not running\ncom.quarry.serve: running\nlogs: " + logs + "\n");
  EXPECT_EQ(calls(),
            "--user is-active --quiet com.quarry.watch.service\n"
            "--user is-active --quiet com.quarry.serve.service\n");
}

TEST_F(ServiceTest, InstallWithoutAddressWritesOnlyTheWatchUnit) {
  ASSERT_TRUE(install(config_, "rel/c.toml", true, std::nullopt, env()).ok());
  EXPECT_EQ(calls(), "");  // --no-load
  EXPECT_TRUE(std::filesystem::exists(unit(kWatchLabel)));
  EXPECT_FALSE(std::filesystem::exists(unit(kServeLabel)));
  EXPECT_EQ(installed_http_addr()->value_or("none"), "none");
  const std::string watch = testkit::read_file(unit(kWatchLabel));
  const std::string config_arg = exec_word((std::filesystem::current_path() / "rel/c.toml").string());
  EXPECT_NE(watch.find("\"--config\" " + config_arg + " \"-v\" \"watch\"\n"), std::string::npos) << watch;
  EXPECT_EQ(out_.str().find("loaded"), std::string::npos);

  reset();
  ASSERT_TRUE(status(config_, env()).ok());
  EXPECT_NE(out_.str().find("com.quarry.serve: not installed\n"), std::string::npos);
}

TEST_F(ServiceTest, LingerHintOnlyForUsersWithoutLingering) {
  ASSERT_TRUE(install(config_, std::nullopt, true, std::nullopt, env()).ok());
  EXPECT_NE(
      out_.str().find("\n  loginctl enable-linger " + std::string(::getpwuid(::getuid())->pw_name) + "\n"),
      std::string::npos)
      << out_.str();
  tmp_.write("linger/" + std::string(::getpwuid(::getuid())->pw_name), "");
  reset();
  ASSERT_TRUE(install(config_, std::nullopt, true, std::nullopt, env()).ok());
  EXPECT_EQ(out_.str().find("enable-linger"), std::string::npos) << out_.str();
}

TEST_F(ServiceTest, StartRetriesAFailingUnitFourTimes) {
  ASSERT_TRUE(install(config_, std::nullopt, true, std::nullopt, env()).ok());
  tmp_.write("fake/enable-failures", "2\n");
  reset();
  ASSERT_TRUE(start(env()).ok());
  EXPECT_EQ(out_.str(), "started com.quarry.watch\n");
  const std::string made = calls();
  size_t enables = 0;
  for (size_t at = made.find("enable --now"); at != std::string::npos; at = made.find("enable --now", at + 1))
    ++enables;
  EXPECT_EQ(enables, 3u) << made;

  tmp_.write("fake/enable-failures", "9\n");
  reset();
  auto failed = start(env());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(
      failed.error().display(),
      "systemctl --user enable --now failed for com.quarry.watch: Failed to enable unit: attempt left 5");
  EXPECT_EQ(testkit::read_file(fake_ / "enable-failures"), "4\n");  // five attempts
  EXPECT_EQ(out_.str(), "");
}

// A unit that cannot be started does not leave the other unwritten or unstarted: both are
// written, the other is started, and the install fails naming the one that did not start.
TEST_F(ServiceTest, AUnitThatFailsToStartDoesNotStopTheOther) {
  tmp_.write("fake/enable-failures", "5\n");  // every attempt for the watch unit
  auto installed = install(config_, std::nullopt, false, "127.0.0.1:8788", env());
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().display(),
            "systemctl --user enable --now failed for com.quarry.watch: Failed to "
            "enable unit: attempt left 1");
  EXPECT_TRUE(std::filesystem::exists(unit(kWatchLabel)));
  EXPECT_TRUE(std::filesystem::exists(unit(kServeLabel)));
  const std::string out = out_.str();
  EXPECT_NE(out.find("could not load com.quarry.watch: systemctl --user enable --now failed"), std::string::npos)
      << out;
  EXPECT_NE(out.find("\nloaded com.quarry.serve\nMCP HTTP server kept running at http://127.0.0.1:8788/mcp\n"),
            std::string::npos)
      << out;
}

TEST_F(ServiceTest, StopAndUninstallActOnInstalledUnits) {
  ASSERT_FALSE(start(env()).ok());
  EXPECT_EQ(start(env()).error().display(), "nothing to start — run `quarry service install` first");
  ASSERT_TRUE(stop(env()).ok());
  ASSERT_TRUE(uninstall(env()).ok());
  EXPECT_EQ(out_.str(), "nothing to stop — no agents installed\nnothing installed\n");
  EXPECT_EQ(calls(), "");

  ASSERT_TRUE(install(config_, std::nullopt, true, "0.0.0.0:9000", env()).ok());
  reset();
  ASSERT_TRUE(stop(env()).ok());
  EXPECT_EQ(out_.str(),
            "stopped com.quarry.watch (still installed; `quarry service start` resumes)\n"
            "stopped com.quarry.serve (still installed; `quarry service start` resumes)\n");
  EXPECT_TRUE(std::filesystem::exists(unit(kServeLabel)));
  reset();
  ASSERT_TRUE(uninstall(env()).ok());
  EXPECT_EQ(out_.str(), "uninstalled com.quarry.watch\nuninstalled com.quarry.serve\n");
  EXPECT_EQ(calls(),
            "--user disable --now com.quarry.watch.service\n"
            "--user disable --now com.quarry.serve.service\n"
            "--user daemon-reload\n");
  EXPECT_FALSE(std::filesystem::exists(unit(kWatchLabel)));
  EXPECT_FALSE(std::filesystem::exists(unit(kServeLabel)));
  EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "data" / "logs"));  // logs stay
}

TEST_F(ServiceTest, SkipVariablesRunNothingAndSaySo) {
  for (auto name : {kSkipVariable, kSkipVariableOtherName}) {
    testkit::ScopedEnv skip(std::string(name), "");
    reset();
    ASSERT_TRUE(install(config_, std::nullopt, false, "127.0.0.1:8788", env()).ok());
    EXPECT_EQ(out_.str().find("\nloaded "), std::string::npos) << out_.str();
    EXPECT_NE(out_.str().find("not loaded com.quarry.watch: QUARRY_NO_SYSTEMCTL is set, so systemctl was not "
                              "called (load it with `systemctl --user daemon-reload && systemctl --user enable "
                              "--now com.quarry.watch.service`)\n"),
              std::string::npos)
        << out_.str();
    EXPECT_NE(out_.str().find("not loaded com.quarry.serve: "), std::string::npos);
    EXPECT_EQ(out_.str().find("kept running"), std::string::npos) << out_.str();
    EXPECT_NE(out_.str().find("MCP HTTP server not running: it serves http://127.0.0.1:8788/mcp once its unit is "
                              "loaded\n"),
              std::string::npos)
        << out_.str();
    reset();
    ASSERT_TRUE(status(config_, env()).ok());
    EXPECT_EQ(out_.str().substr(0, out_.str().find("logs:")),
              "com.quarry.watch: installed; whether it runs is unknown (QUARRY_NO_SYSTEMCTL is set)\n"
              "com.quarry.serve: installed; whether it runs is unknown (QUARRY_NO_SYSTEMCTL is set)\n");
    reset();
    ASSERT_TRUE(start(env()).ok());
    EXPECT_EQ(out_.str().find("\nstarted"), std::string::npos);
    ASSERT_TRUE(stop(env()).ok());
    EXPECT_EQ(out_.str().find("\nstopped"), std::string::npos);
    EXPECT_NE(out_.str().find("not stopped com.quarry.watch"), std::string::npos);
    EXPECT_EQ(calls(), "") << name;
  }
}

// systemd does not pass on the installing shell's environment: the unit names the data folder.
TEST_F(ServiceTest, UnitsCarryTheDataFolderOfTheInstallingShell) {
  testkit::ScopedEnv xdg("XDG_DATA_HOME", (tmp_ / "my data").c_str());
  ASSERT_TRUE(install(config_, std::nullopt, true, std::nullopt, env()).ok());
  EXPECT_NE(testkit::read_file(unit(kWatchLabel)).find("\nEnvironment=\"XDG_DATA_HOME=" + (tmp_ / "my data").string() +
                                                      "\"\nExecStart="),
            std::string::npos)
      << testkit::read_file(unit(kWatchLabel));
}

TEST_F(ServiceTest, MissingSystemctlFailsTheStart) {
  testkit::ScopedEnv path("PATH", (tmp_ / "nothing-here").c_str());
  auto installed = install(config_, std::nullopt, false, std::nullopt, env());
  ASSERT_FALSE(installed.ok());
  EXPECT_TRUE(installed.error().display().starts_with("could not run systemctl: "))
      << installed.error().display();
  EXPECT_TRUE(std::filesystem::exists(unit(kWatchLabel)));  // written before the start failed
  reset();
  ASSERT_TRUE(status(config_, env()).ok());
  EXPECT_NE(out_.str().find("com.quarry.watch: installed, not running\n"), std::string::npos);
}

TEST_F(ServiceTest, AHungSystemctlIsStopped) {
  const auto hung = tmp_.write("hung/systemctl", "#!/bin/sh\nsleep 30\n");
  ::chmod(hung.c_str(), 0755);
  testkit::ScopedEnv path("PATH", ((tmp_ / "hung").string() + ":/usr/bin:/bin").c_str());
  auto run = systemctl({"is-active", "x.service"}, std::chrono::milliseconds(100));
  ASSERT_TRUE(run.ok());
  EXPECT_FALSE(run->succeeded());
  EXPECT_EQ(run->err, "systemctl did not answer within 100 ms");
}

TEST_F(ServiceTest, NotLoopbackAddressesGetANote) {
  struct Case {
    const char* addr;
    bool note;
  } cases[] = {
      {"127.0.0.1:8788", false},       {"localhost:9000", false},  {"[::1]:8788", false},
      {"0.0.0.0:8788", true},          {"192.168.1.5:8788", true}, {"localhost.example.org:80", true},
      {"127.0.0.1.nip.io:8788", true},
  };
  for (const auto& c : cases) {
    reset();
    ASSERT_TRUE(install(config_, std::nullopt, true, std::string(c.addr), env()).ok());
    const bool noted =
        out_.str().find(std::string("note: ") + c.addr + " is not loopback") != std::string::npos;
    EXPECT_EQ(noted, c.note) << c.addr;
  }
}

}  // namespace
}  // namespace quarry::service
