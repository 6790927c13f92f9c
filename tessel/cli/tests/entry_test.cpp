// The tessel program run as users run it: start-up, logs, refused starts and their statuses.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>

#include "tessel/server/claim/claim.h"
#include "testkit/run_command.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class Tessel : public testing::Test {
 protected:
  // Runs tessel with its home in the test's folder, the default filter and no colour codes.
  testkit::CommandRun run(const std::string& args, const std::string& env = "") const {
    return testkit::run_command(
        "cd '" + home.path().string() + "' && env -u TESSEL_LOG -u TESSEL_LOG_CAP_MB TESSEL_HOME='" +
        home.path().string() + "' NO_COLOR=1 " + env + " " + TESSEL_BINARY + " " + args);
  }

  std::vector<fs::path> log_files() const {
    std::vector<fs::path> out;
    if (!fs::exists(home / "logs")) return out;
    for (const auto& entry : fs::directory_iterator(home / "logs"))
      if (entry.path().extension() == ".jsonl") out.push_back(entry.path());
    return out;
  }

  std::vector<nlohmann::ordered_json> log_lines() const {
    std::vector<nlohmann::ordered_json> lines;
    for (const auto& file : log_files()) {
      std::ifstream in(file);
      for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::ordered_json::parse(line));
    }
    return lines;
  }

  // A port nobody else in the test run uses, so that the real claim files under /tmp are ours.
  static uint16_t free_port() {
    static std::mt19937 rng(std::random_device{}());
    for (;;) {
      const auto port = static_cast<uint16_t>(40000 + rng() % 20000);
      if (!fs::exists(tessel::server::claim::claim_path(port))) return port;
    }
  }

  testkit::TempDir home;
};

TEST_F(Tessel, ServeHelpPrintsTheHelpAndStartsNothing) {
  const auto r = run("serve --help");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, testkit::read_file(fs::path(TESSEL_CLI_GOLDEN_DIR) / "tessel-serve.txt"));
  EXPECT_FALSE(fs::exists(home / "logs")) << "the parser ends the run before logging starts";

  const auto bad = run("serve --port 99999");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("invalid value '99999'"), std::string::npos) << bad.err;
}

TEST_F(Tessel, StartLogsToTheRunFileAndGlobalsWorkAfterTheSubcommand) {
  const auto r = run("info --list-cache-types --fused-qk on --metrics off");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("tag        codec", 0), 0u);

  const auto files = log_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(\d{8}-\d{6}-0\.3\.0\.jsonl)")));
  const auto lines = log_lines();
  std::vector<std::string> messages;
  for (const auto& line : lines) messages.push_back(line["fields"]["message"]);
  ASSERT_GE(messages.size(), 5u);
  EXPECT_EQ(messages[0], "rotor K-side QJL residual DISABLED (default; CLI --rotor-qjl=off)");
  EXPECT_EQ(messages[1], "PlanarQuant fused-QK kernel ENABLED (default; CLI --planar-fused-qk=on)");
  EXPECT_EQ(messages[2], "--fused-qk resolved ON; TESSEL_FUSED_QK=1 applied");
  const auto& start = lines.back();
  EXPECT_EQ(start["fields"]["message"], "tessel start");
  EXPECT_EQ(start["fields"]["version"], "0.3.0");
  EXPECT_EQ(start["fields"]["run_id"].get<std::string>() + ".jsonl", files[0].filename().string());
  EXPECT_EQ(start["fields"]["cli.cmd"].get<std::string>().rfind("Info { ", 0), 0u);
  EXPECT_EQ(start["target"], "tessel");
  EXPECT_FALSE(fs::exists(home / "metrics" / "runs.db")) << "--metrics off opens no database";
  // The same lines, compact, on standard error.
  EXPECT_NE(r.err.find(" INFO tessel: tessel start version=0.3.0"), std::string::npos) << r.err;
}

TEST_F(Tessel, LogCapTrimsTheOldestRunsBeforeTheNewOneOpens) {
  fs::create_directories(home / "logs");
  const std::string chunk(600 * 1024, 'x');
  for (const char* name : {"20200101-000000-0.3.0.jsonl", "20200102-000000-0.3.0.jsonl"}) {
    std::ofstream(home / "logs" / name) << chunk;
    fs::last_write_time(home / "logs" / name, fs::file_time_type::clock::now() - std::chrono::hours(24));
  }
  std::ofstream(home / "logs" / "panic-1.txt") << chunk << chunk;
  fs::last_write_time(home / "logs" / "20200101-000000-0.3.0.jsonl",
                      fs::file_time_type::clock::now() - std::chrono::hours(48));

  const auto r = run("--log-cap-mb 1 info --list-cache-types", "TESSEL_LOG_CAP_MB=500");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(home / "logs" / "20200101-000000-0.3.0.jsonl"));
  EXPECT_TRUE(fs::exists(home / "logs" / "20200102-000000-0.3.0.jsonl"));
  EXPECT_TRUE(fs::exists(home / "logs" / "panic-1.txt"));
  EXPECT_EQ(log_files().size(), 2u);
}

TEST_F(Tessel, RefusedStartsEndBeforeTheClaimWithTheirStatus) {
  const uint16_t port = free_port();
  const std::string p = " --port " + std::to_string(port);
  struct Case {
    std::string args;
    int status;
    std::string err_tail;  // the end of standard error
  };
  const Case cases[] = {
      {"serve --registry /r.json --kv-preset auto" + p, 78,
       "error: --kv-preset auto requires --model (auto-selection needs config.json to estimate model "
       "size)\n"},
      {"serve --cache-type-v q4_g64" + p, 78,
       "error: --cache-type-k/--cache-type-v requires --model (not --registry)\n"
       "see docs/KV_CACHE.md for supported codecs and combinations\n"},
      {"serve --idle-timeout-secs 5d" + p, 1, "Error: --idle-timeout-secs '5d': "},
      {"serve --model /nonexistent/model" + p, 1, "Error: load_config: "},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err_tail), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_FALSE(fs::exists(tessel::server::claim::claim_path(port))) << c.args;
  }
}

TEST_F(Tessel, ClaimHeldByALiveProcessEndsWith11) {
  const uint16_t port = free_port();
  auto held = tessel::server::claim::try_claim(port);
  ASSERT_TRUE(held.ok()) << held.error().display();
  const std::string pid = std::to_string(::getpid());

  const auto r = run("serve --port " + std::to_string(port));
  EXPECT_EQ(r.status, 11);
  const std::string lines = "error: another tessel process (PID " + pid +
                            ") holds the Metal claim for port " + std::to_string(port) +
                            ".\nHint: stop it with `kill " + pid +
                            "` or via the /v1/models/<id>/unload API.\ntessel exits with code 11.\n";
  ASSERT_GE(r.err.size(), lines.size());
  EXPECT_EQ(r.err.substr(r.err.size() - lines.size()), lines);
  EXPECT_EQ(testkit::read_file(tessel::server::claim::claim_path(port)), pid) << "the holder's file stays";

  // On the CPU nothing is claimed, so the held claim does not matter.
  const auto cpu = run("serve --device cpu --port " + std::to_string(port));
  EXPECT_EQ(cpu.status, 1);
  EXPECT_NE(cpu.err.find("Error: `tessel serve` is not available in this build yet"), std::string::npos)
      << cpu.err;
}

TEST_F(Tessel, OnlyTheRecorderCommandsOpenTheMetricsDatabase) {
  // A file where the metrics folder belongs: the database cannot be opened.
  std::ofstream(home / "metrics") << "not a folder";
  const auto chat = run("chat --model /m");
  EXPECT_EQ(chat.status, 1);
  EXPECT_NE(chat.err.find("Error: metrics open: "), std::string::npos) << chat.err;
  EXPECT_NE(chat.err.find("D-class startup: metrics EventRecorder::open failed"), std::string::npos);

  for (const char* command : {"profile list", "kv-calibrate --model /m", "metrics best"}) {
    const auto r = run(command);
    EXPECT_EQ(r.err.find("metrics open"), std::string::npos) << command << "\n" << r.err;
  }
  EXPECT_EQ(run("--metrics off chat --model /m").err.find("metrics open"), std::string::npos);
}

}  // namespace
