// setup, doctor, service and connect's HTTP part as a user runs them, with stand-ins for
// systemctl and tailscale on the search path.

#include <gtest/gtest.h>
#include <sys/stat.h>


#include "command_outcome.h"
#include "testkit/run_command.h"
#include "testkit/temp_dir.h"

namespace quarry::cli {
namespace {

namespace fs = std::filesystem;

class MachineCommandsTest : public ::testing::Test {
 protected:
  MachineCommandsTest() {
    // Appends its arguments to a file beside itself, then exits with 0 and prints nothing. That
    // lets a test read back which calls were made, and makes each status query look successful.
    install_tool("systemctl", "echo \"$*\" >> \"$(dirname \"$0\")/systemctl.calls\"\n");
    // Matches the whole argument string, so only these three queries get an answer. The proxy
    // target is the address that a bare --http installs, which is how connect can tie the tailnet
    // name to quarry's server.
    install_tool(
        "tailscale",
        "case \"$*\" in\n"
        "  --version) echo 1.80 ;;\n"
        "  \"status --json\") echo '{\"BackendState\":\"Running\",\"Self\":{\"DNSName\":\"mac.ts.net.\"}}' "
        ";;\n"
        "  \"serve status --json\") echo "
        "'{\"Web\":{\"mac.ts.net:443\":{\"Handlers\":{\"/\":{\"Proxy\":\"http://127.0.0.1:8788\"}}}}}' ;;\n"
        "esac\n");
  }

  // A freshly written file is not executable; without the mode change the search path lookup would
  // pass over it.
  void install_tool(const std::string& name, const std::string& body) {
    const auto path = home_.write("bin/" + name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
  }

  Outcome quarry(std::initializer_list<std::string> words) { return run_quarry(words); }

  fs::path data_dir() const { return home_ / ".local/share/quarry"; }

  testkit::TempDir home_{"quarry-machine"};
  testkit::ScopedEnv home_env_{"HOME", home_.path().c_str()};
  testkit::ScopedEnv data_env_{"XDG_DATA_HOME", nullptr};
  testkit::ScopedEnv config_env_{"XDG_CONFIG_HOME", nullptr};
  testkit::ScopedEnv log_env_{"QUARRY_LOG", nullptr};
  testkit::ScopedEnv skip_env_{"QUARRY_NO_SYSTEMCTL", nullptr};
  testkit::ScopedEnv skip_other_env_{"QUARRY_NO_LAUNCHCTL", nullptr};
  testkit::ScopedEnv path_env_{"PATH", ((home_ / "bin").string() + ":/usr/bin:/bin").c_str()};
};

TEST_F(MachineCommandsTest, InstalledServeUnitIsWhatConnectOffers) {
  auto installed = quarry({"service", "install", "--http"});
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_NE(installed.out.find("loaded com.quarry.serve\n"), std::string::npos) << installed.out;
  EXPECT_TRUE(fs::exists(home_ / ".config/systemd/user/com.quarry.serve.service"));

  auto connect = quarry({"connect"});
  ASSERT_EQ(connect.status, 0) << connect.err;
  const std::string token = testkit::read_file(data_dir() / "http-token");
  EXPECT_NE(connect.out.find("MCP over HTTP — served persistently at http://127.0.0.1:8788/mcp:\n"
                             "(check it is running: quarry service status)\n\n"),
            std::string::npos)
      << connect.out;
  EXPECT_NE(connect.out.find("MCP over your tailnet — for phones and other tailnet devices:\n\n"),
            std::string::npos);
  // The status reply gives the name as "mac.ts.net." with a closing dot, which must not appear in
  // the URL; port 443 is kept as written in the serve reply.
  EXPECT_NE(connect.out.find("\"url\": \"https://mac.ts.net:443/mcp\""), std::string::npos) << connect.out;
  EXPECT_TRUE(connect.out.ends_with("bearer token: " + token + "\n"));

  // With the tool gone, connect must still succeed in printing its text, giving advice in place of
  // the tailnet URL.
  fs::remove(home_ / "bin/tailscale");
  connect = quarry({"connect"});
  EXPECT_NE(
      connect.out.find("For access beyond this machine, front the loopback server with a private proxy (e.g. "
                       "`tailscale serve --bg --https=8443 http://127.0.0.1:8788`), then re-run `quarry "
                       "connect` — the tailnet URL will be detected and printed as ready-to-paste JSON.\n\n"),
      std::string::npos)
      << connect.out;

  auto status = quarry({"service", "status"});
  EXPECT_EQ(status.out, "com.quarry.watch: running\ncom.quarry.serve: running\nlogs: " +
                            (data_dir() / "logs").string() + "\n");  // the stand-in says every unit is active

  auto removed = quarry({"service", "uninstall"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  // connect goes by the installed unit, so removing the units changes its answer at once.
  EXPECT_NE(quarry({"connect"}).out.find("MCP over HTTP: not enabled."), std::string::npos);
  auto start = quarry({"service", "start"});
  EXPECT_EQ(start.status, 1);
  EXPECT_EQ(start.err, "error: nothing to start — run `quarry service install` first\n");
  EXPECT_NE(testkit::read_file(home_ / "bin/systemctl.calls")
                .find("--user enable --now com.quarry.watch.service\n"),
            std::string::npos);
}

TEST_F(MachineCommandsTest, DoctorFailsOnlyOnFailedChecks) {
  // No server is expected on port 9, so the model endpoint is unreachable. That ought to give a
  // warning and not a failure.
  home_.write(".local/share/quarry/config.toml",
              "[llm]\nbase_url = \"http://127.0.0.1:9/v1\"\n[embeddings]\nprovider = \"debug-hash\"\n"
              "[transcription]\nenabled = false\n");
  auto missing = quarry({"doctor"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error: one or more checks failed\n");
  // Documents has not been created yet, and this one failed check is enough for status 1.
  EXPECT_TRUE(missing.out.starts_with("config: " + (data_dir() / "config.toml").string() +
                                      "\n[FAIL] source root: " + (home_ / "Documents").string() +
                                      " does not exist\n       ↳ "))
      << missing.out;

  // Creating the folder clears the only failure; the warnings that remain leave the status at 0.
  fs::create_directories(home_ / "Documents");
  auto warned = quarry({"doctor"});
  EXPECT_EQ(warned.status, 0) << warned.out;
  EXPECT_NE(warned.out.find("[warn] embeddings: debug-hash provider"), std::string::npos) << warned.out;
  EXPECT_NE(warned.out.find("[warn] llm endpoint: http://127.0.0.1:9/v1 not reachable: "), std::string::npos);

  fs::remove(data_dir() / "config.toml");
  EXPECT_TRUE(
      quarry({"doctor"})
          .out.starts_with("config: " + (data_dir() / "config.toml").string() + " (defaults; no file)\n"));
}

#ifdef QUARRY_BINARY
TEST_F(MachineCommandsTest, SetupRunsFromStandardInputToTheFirstScan) {
  home_.write("Documents/a.txt", "the first document");
  home_.write(".local/share/quarry/config.toml", "[embeddings]\nprovider = \"debug-hash\"\n");
  // Each call overwrites answers.txt and feeds it to the real program as standard input, one
  // answer per line.
  auto run = [&](const std::string& input) {
    const auto in = home_.write("answers.txt", input);
    return testkit::run_command("HOME='" + home_.path().string() + "' XDG_DATA_HOME= QUARRY_LOG= " +
                                QUARRY_BINARY + " setup <'" + in.string() + "'");
  };
  // Input ends at once, so every question falls back to its default. The last one defaults to no,
  // hence no index.
  auto ended = run("");
  ASSERT_EQ(ended.status, 0) << ended.err;
  EXPECT_TRUE(ended.out.ends_with("Run the first scan now? (y/N): \n")) << ended.out;
  EXPECT_FALSE(fs::exists(data_dir() / "index.sqlite"));
  // The word struct is required because a function is also called stat.
  struct stat st {};
  ASSERT_EQ(::stat((data_dir() / "config.toml").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(testkit::read_file(data_dir() / "config.toml.bak").find("debug-hash"), std::string::npos);

  // An empty line accepts the default, and the closing y starts the scan. The model address given
  // has no server expected behind it, yet setup must still end with 0.
  auto scanned = run("\nhttp://127.0.0.1:9/v1\nn\n\nn\ny\n");
  ASSERT_EQ(scanned.status, 0) << scanned.err << scanned.out;
  EXPECT_TRUE(fs::exists(data_dir() / "index.sqlite"));
  // Setup has rewritten the file twice by now, so a setting made before the first run must survive
  // both.
  EXPECT_NE(testkit::read_file(data_dir() / "config.toml").find("provider = \"debug-hash\""),
            std::string::npos);
}
#endif

}  // namespace
}  // namespace quarry::cli
