// The tessel program run as users run it: start-up, logs, refused starts and their statuses.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>

#include <signal.h>

#include <future>
#include <thread>

#include "common/child_process.h"
#include "tessel/server/claim/claim.h"
#include "testkit/model_folder.h"
#include "testkit/run_command.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Every test gets its own fixture object and so its own home folder. A test calls run(), which
// starts the real binary through the shell, then checks the status, both output streams and,
// through log_files() and log_lines(), what the run left under home/logs. Claim files lie outside
// this home and are keyed by port, so tests that start a server take their port from free_port().
class Tessel : public testing::Test {
 protected:
  // Runs tessel with its home in the test's folder, the default filter and no colour codes.
  testkit::CommandRun run(const std::string& args, const std::string& env = "") const {
    // env goes after the fixed assignments, so it can hold more assignments or a whole prefix
    // command: "timeout 60" makes env execute timeout, which then starts tessel. The two -u
    // options keep the caller's shell from changing the log settings, and they act before
    // assignments, so TESSEL_LOG_CAP_MB=500 passed in env still arrives. args is pasted as it is,
    // so a path with spaces needs its own quotes.
    return testkit::run_command(
        "cd '" + home.path().string() + "' && env -u TESSEL_LOG -u TESSEL_LOG_CAP_MB TESSEL_HOME='" +
        home.path().string() + "' NO_COLOR=1 " + env + " " + TESSEL_BINARY + " " + args);
  }

  std::vector<fs::path> log_files() const {
    std::vector<fs::path> out;
    // directory_iterator throws on a missing folder, and a run that ended before logging leaves
    // none, so that case gives an empty list.
    if (!fs::exists(home / "logs")) return out;
    // The order of a directory listing is unspecified. A caller that indexes the result has to
    // check first that there is exactly one file.
    for (const auto& entry : fs::directory_iterator(home / "logs"))
      if (entry.path().extension() == ".jsonl") out.push_back(entry.path());
    return out;
  }

  // Lines keep the order they were written in within one file, which tests rely on when they take
  // the first or last entry. A line that is not valid JSON makes parse throw and so fails the
  // test.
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
    // Seeded once per process, so later calls carry on the sequence and separate test processes
    // draw different ports. The remainder runs from 0 to 11999, which gives ports 20000 to 31999.
    static std::mt19937 rng(std::random_device{}());
    for (;;) {
      // Below the system's ephemeral range (32768 and up), where outgoing connections take their ports.
      const auto port = static_cast<uint16_t>(20000 + rng() % 12000);
      // A claim file already there may belong to another tessel, and a test would then see that
      // one's claim instead of its own, so another port is drawn.
      if (!fs::exists(tessel::server::claim::claim_path(port))) return port;
    }
  }

  // Both the working directory and TESSEL_HOME of the runs, so relative paths and tessel's own
  // files end up in one place.
  testkit::TempDir home;
};

TEST_F(Tessel, ServeHelpPrintsTheHelpAndStartsNothing) {
  const auto r = run("serve --help");
  EXPECT_EQ(r.status, 0);
  // The whole text is compared, so a change to an option's help has to be made in the golden file
  // as well.
  EXPECT_EQ(r.out, testkit::read_file(fs::path(TESSEL_CLI_GOLDEN_DIR) / "tessel-serve.txt"));
  EXPECT_FALSE(fs::exists(home / "logs")) << "the parser ends the run before logging starts";

  // 99999 is above 65535, the highest port. The parser refuses it with status 2, unlike the 1 and
  // 78 that later checks of a start give.
  const auto bad = run("serve --port 99999");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("invalid value '99999'"), std::string::npos) << bad.err;
}

TEST_F(Tessel, StartLogsToTheRunFileAndGlobalsWorkAfterTheSubcommand) {
  const auto r = run("info --list-cache-types --fused-qk on --metrics off");
  ASSERT_EQ(r.status, 0) << r.err;
  // rfind with position 0 can match only at the very start, so this is a starts-with test that
  // does not search the rest of the output.
  EXPECT_EQ(r.out.rfind("tag        codec", 0), 0u);

  const auto files = log_files();
  ASSERT_EQ(files.size(), 1u);
  // regex_match has to cover the whole name: eight digits, six digits and the version, as in
  // 20200101-000000-0.3.0.jsonl.
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(\d{8}-\d{6}-0\.3\.0\.jsonl)")));
  const auto lines = log_lines();
  std::vector<std::string> messages;
  for (const auto& line : lines) messages.push_back(line["fields"]["message"]);
  // Guards the indexes below. Only the first three messages and the last are pinned, so other
  // start-up messages may come between them.
  ASSERT_GE(messages.size(), 5u);
  EXPECT_EQ(messages[0], "rotor K-side QJL residual DISABLED (default; CLI --rotor-qjl=off)");
  EXPECT_EQ(messages[1], "PlanarQuant fused-QK kernel ENABLED (default; CLI --planar-fused-qk=on)");
  EXPECT_EQ(messages[2], "--fused-qk resolved ON; TESSEL_FUSED_QK=1 applied");
  // The switch messages come first and the start entry closes the log, so this also checks that
  // the info command logs nothing after it.
  const auto& start = lines.back();
  EXPECT_EQ(start["fields"]["message"], "tessel start");
  EXPECT_EQ(start["fields"]["version"], "0.3.0");
  // The run id is the file name without its extension, which ties an entry to its file.
  EXPECT_EQ(start["fields"]["run_id"].get<std::string>() + ".jsonl", files[0].filename().string());
  EXPECT_EQ(start["fields"]["cli.cmd"].get<std::string>().rfind("Info { ", 0), 0u);
  EXPECT_EQ(start["target"], "tessel");
  EXPECT_FALSE(fs::exists(home / "metrics" / "runs.db")) << "--metrics off opens no database";
  // The same lines, compact, on standard error.
  EXPECT_NE(r.err.find(" INFO tessel: tessel start version=0.3.0"), std::string::npos) << r.err;
}

// The switches a process runs with: the environment read once, the options over it, listed by
// `tessel info --list-kernel-switches`.
TEST_F(Tessel, InfoListsTheKernelSwitchesThisProcessRunsWith) {
  // Compares the whole first word of each row, so "fused_qk" does not match the row of
  // "planar_fused_qk", and returns the second word. A missing name gives "(not listed)", which no
  // case expects, so the failure shows that the row is absent.
  const auto value_of = [](const std::string& out, const std::string& name) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string first, second;
      if (words >> first >> second && first == name) return second;
    }
    return std::string("(not listed)");
  };
  struct Case {
    const char* args;
    const char* env;
    std::vector<std::pair<std::string, std::string>> values;
  };
  // The rows go from the defaults, to the environment, to options over the environment, to an
  // option on its own. TESSEL_ROTOR_QJL=on leaves rotor_qjl off in the second row, while
  // --rotor-qjl on turns it on in the third: that switch follows its option alone. In the third
  // row --fused-qk off beats TESSEL_FUSED_QK=1.
  const Case cases[] = {
      {"", "", {{"fused_qk", "off"}, {"turbo_flash_min", "4096"}, {"rotor_qjl", "off"}, {"planar_fused_qk", "on"}}},
      {"", "TESSEL_FUSED_QK=1 TESSEL_TURBO_FLASH_MIN=100 TESSEL_ROTOR_QJL=on TESSEL_INT8_PREFILL=off",
       {{"fused_qk", "on"}, {"turbo_flash_min", "100"}, {"rotor_qjl", "off"}, {"int8_prefill", "off"}}},
      {"--fused-qk off --rotor-qjl on --planar-fused-qk off", "TESSEL_FUSED_QK=1",
       {{"fused_qk", "off"}, {"rotor_qjl", "on"}, {"planar_fused_qk", "off"}}},
      {"--sparse-attn on", "", {{"sparse_attn", "on"}, {"kv_decode_mirror", "default"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.args) + " | " + c.env);
    // The case's text follows a second env that first unsets these variables, so values exported
    // in the caller's shell cannot reach the run, while those the case sets do.
    const auto r = run(std::string("info --list-kernel-switches --metrics off ") + c.args,
                       std::string("env -u TESSEL_FUSED_QK -u TESSEL_TURBO_FLASH_MIN -u TESSEL_ROTOR_QJL "
                                   "-u TESSEL_INT8_PREFILL ") + c.env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("switch ", 0), 0u) << r.out;
    for (const auto& [name, value] : c.values) EXPECT_EQ(value_of(r.out, name), value) << name << "\n" << r.out;
  }
  const auto listed = run("info --list-kernel-switches --metrics off");
  // The space at the end matters: without it TESSEL_TURBO_FLASH_MIN would satisfy the search too.
  EXPECT_NE(listed.out.find("TESSEL_TURBO_FLASH "), std::string::npos);
  EXPECT_NE(listed.out.find("gates K8V4"), std::string::npos) << listed.out;
}

TEST_F(Tessel, LogCapTrimsTheOldestRunsBeforeTheNewOneOpens) {
  fs::create_directories(home / "logs");
  // 600 KiB is 614400 bytes. Two such runs take 1228800 bytes, over a cap of 1 MB, and one alone
  // fits, so exactly one has to go.
  const std::string chunk(600 * 1024, 'x');
  for (const char* name : {"20200101-000000-0.3.0.jsonl", "20200102-000000-0.3.0.jsonl"}) {
    std::ofstream(home / "logs" / name) << chunk;
    // The temporary stream above is closed at the end of its statement. Setting the time earlier
    // would be undone by the write.
    fs::last_write_time(home / "logs" / name, fs::file_time_type::clock::now() - std::chrono::hours(24));
  }
  // Larger than the cap by itself. If it counted towards the total, the second run would have to
  // go as well, so its survival below shows that only run logs are weighed.
  std::ofstream(home / "logs" / "panic-1.txt") << chunk << chunk;
  // Moves the first run a day further back, so that its name and its file time agree that it is
  // the oldest.
  fs::last_write_time(home / "logs" / "20200101-000000-0.3.0.jsonl",
                      fs::file_time_type::clock::now() - std::chrono::hours(48));

  // The option has to win over the variable: with a cap of 500 nothing would be trimmed.
  const auto r = run("--log-cap-mb 1 info --list-cache-types", "TESSEL_LOG_CAP_MB=500");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(home / "logs" / "20200101-000000-0.3.0.jsonl"));
  EXPECT_TRUE(fs::exists(home / "logs" / "20200102-000000-0.3.0.jsonl"));
  EXPECT_TRUE(fs::exists(home / "logs" / "panic-1.txt"));
  // The run that was kept and the one this start opened; the panic file is not a .jsonl file.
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
  // In these rows conflicting settings end with 78 and a value or model that cannot be read ends
  // with 1.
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
    // The text may stand anywhere in standard error, so a row can stop before the detailed reason,
    // as "Error: load_config: " does.
    EXPECT_NE(r.err.find(c.err_tail), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_FALSE(fs::exists(tessel::server::claim::claim_path(port))) << c.args;
  }
}

// Settings that would start a server failing every request end the start instead, saying why.
TEST_F(Tessel, ServeRefusesSettingsEveryRequestWouldFail) {
  testkit::ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Qwen3;
  // The cases depend on this number: groups of 64 fit a head of 64, groups of 128 do not. The
  // mixed_k16g64_v4g64 case therefore passes on group size and is refused for its 16-bit K.
  recipe.shape.head_dim = 64;
  const fs::path model = home / "qwen3";
  testkit::write_model_folder(model, recipe);
  // A family without a several-row verify pass.
  testkit::ModelFolderRecipe laguna;
  laguna.family = testkit::ModelFamily::Laguna;
  const fs::path unverified = home / "laguna";
  testkit::write_model_folder(unverified, laguna);
  const std::string port = std::to_string(free_port());
  const std::string base = "serve --device cpu --port " + port + " --model '" + model.string() + "' ";
  struct Case {
    std::string args;
    int status;
    std::string err;  // a part of standard error
  };
  // The Laguna folder is tried in both roles, first as the main model with a draft, then as the
  // draft of the Qwen3 one, because each role has its own refusal.
  const Case cases[] = {
      {"serve --device cpu --port " + port + " --model '" + unverified.string() + "' --draft-model '" +
           model.string() + "'",
       1,
       "--draft-model: speculative decoding needs a model that scores several positions in one pass; "
       "LagunaForCausalLM does not."},
      {base + "--draft-model '" + unverified.string() + "'", 1,
       "--draft-model: LagunaForCausalLM cannot step as a draft model over its own caches"},
      {base + "--kv-quant mixed_k16g64_v4g64", 78,
       "error: mixed_k16g64_v4g64: the mixed cache stores K in 2 to 8 bits"},
      {base + "--kv-quant mixed_k4g128_v4g128", 78, "error: head_dim=64 not divisible by group_size=128"},
      {base + "--kv-bits 4 --kv-group-size 128", 78, "error: head_dim=64 not divisible by group_size=128"},
  };
  for (const auto& c : cases) {
    // A start that is not refused would serve until stopped: the time limit ends it (status 124).
    const auto r = run(c.args, "timeout 60");
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << "\n" << r.err;
  }
}

TEST_F(Tessel, ClaimHeldByALiveProcessEndsWith11) {
  const uint16_t port = free_port();
  // The test process itself is the holder, so the PID that tessel has to report is known and is
  // alive for as long as the child runs.
  auto held = tessel::server::claim::try_claim(port);
  ASSERT_TRUE(held.ok()) << held.error().display();
  const std::string pid = std::to_string(::getpid());

  const auto r = run("serve --port " + std::to_string(port));
  EXPECT_EQ(r.status, 11);
  const std::string lines = "error: another tessel process (PID " + pid +
                            ") holds the Metal claim for port " + std::to_string(port) +
                            ".\nHint: stop it with `kill " + pid +
                            "` or via the /v1/models/<id>/unload API.\ntessel exits with code 11.\n";
  // Without this check a shorter text would make the unsigned subtraction below wrap round, and
  // substr would throw instead of showing a failed comparison. Only the end is compared, as log
  // lines come before it.
  ASSERT_GE(r.err.size(), lines.size());
  EXPECT_EQ(r.err.substr(r.err.size() - lines.size()), lines);
  // The refused process must neither remove nor overwrite a claim that is not its own.
  EXPECT_EQ(testkit::read_file(tessel::server::claim::claim_path(port)), pid) << "the holder's file stays";

  // On the CPU nothing is claimed, so the held claim does not matter: the server gets as far as
  // its address (a name, which it does not resolve).
  const auto cpu = run("serve --device cpu --host localhost --port " + std::to_string(port));
  EXPECT_EQ(cpu.status, 1);
  EXPECT_NE(cpu.err.find("Error: invalid address localhost:" + std::to_string(port) + ": "),
            std::string::npos)
      << cpu.err;
  // The heading is printed before the address is parsed, so it appears even though the start
  // fails.
  EXPECT_EQ(cpu.out, "tessel serve  localhost:" + std::to_string(port) + "\n");
}

TEST_F(Tessel, ServeReleasesTheClaimOnEveryFailure) {
  const uint16_t port = free_port();
  const std::string p = " --port " + std::to_string(port);
  home.write("moe/config.json", R"({"architectures": ["Qwen3MoeForCausalLM"], "model_type": "qwen3_moe"})");
  home.write("none/config.json", R"({"architectures": [], "model_type": "qwen3"})");
  // Held by this test, so that the server cannot bind its port.
  const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // free_port() looks only at claim files, so this bind is what shows that no other program has
  // the port.
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(busy, 1), 0);

  struct Case {
    std::string args;
    std::string err_tail;
    std::string out;
  };
  // The first three rows fail over the model or the registry and leave standard output empty. The
  // last two get as far as the address, so the heading is already out: 256 is too large for a part
  // of an IPv4 address, and the default host meets the socket held above.
  const Case cases[] = {
      {"serve --model '" + (home / "moe").string() + "'" + p,
       "error: architecture 'Qwen3MoeForCausalLM' not yet supported in v0.0.1\n", ""},
      {"serve --model '" + (home / "none").string() + "'" + p,
       "error: architecture '(empty)' not yet supported in v0.0.1\n", ""},
      {"serve --registry '" + (home / "missing.json").string() + "'" + p,
       "Error: registry file: cannot read registry file " + (home / "missing.json").string(), ""},
      {"serve --host 256.0.0.1" + p, "Error: invalid address 256.0.0.1:" + std::to_string(port) + ": ",
       "tessel serve  256.0.0.1:" + std::to_string(port) + "\n"},
      {"serve" + p, "Error: bind 127.0.0.1:" + std::to_string(port) + ": ",
       "tessel serve  127.0.0.1:" + std::to_string(port) + "\n"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err_tail), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.args;
    // Without --device cpu a start takes the claim, as status 11 in the test above shows. The file
    // has to be gone after each row, since they all share one port.
    EXPECT_FALSE(fs::exists(tessel::server::claim::claim_path(port))) << c.args;
  }
  ::close(busy);
}

TEST_F(Tessel, OnlyTheRecorderCommandsOpenTheMetricsDatabase) {
  // A file where the metrics folder belongs: the database cannot be opened.
  std::ofstream(home / "metrics") << "not a folder";
  // The failed database has to show twice on standard error: as the command's own error and as a
  // start-up log entry.
  const auto chat = run("chat --model /m");
  EXPECT_EQ(chat.status, 1);
  EXPECT_NE(chat.err.find("Error: metrics open: "), std::string::npos) << chat.err;
  EXPECT_NE(chat.err.find("D-class startup: metrics EventRecorder::open failed"), std::string::npos);

  // These commands may well fail for other reasons, such as a model that does not exist, so only
  // the absence of the database error is checked and not the status.
  for (const char* command : {"profile list", "kv-calibrate --model /m", "metrics best"}) {
    const auto r = run(command);
    EXPECT_EQ(r.err.find("metrics open"), std::string::npos) << command << "\n" << r.err;
  }
  EXPECT_EQ(run("--metrics off chat --model /m").err.find("metrics open"), std::string::npos);
}

TEST_F(Tessel, ProfileListPrintsTheNamesInByteOrder) {
  // Having no profiles is not a failure: the status is 0 and standard output stays empty for
  // scripts, while the explanation and the path of the file go to standard error.
  const auto none = run("profile list");
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("no server profiles defined"), std::string::npos) << none.err;
  EXPECT_NE(none.err.find((home / "profiles.toml").string()), std::string::npos) << none.err;

  // b is written before a, so the expected "a\nb\n" cannot come from file order.
  std::ofstream(home / "profiles.toml") << "[profile.b]\nport = 1\n[profile.a]\nport = 2\n";
  const auto two = run("profile list");
  EXPECT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(two.out, "a\nb\n");
}

// Whatever umask tessel is started with, its home is its user's alone, and so are the files it
// writes there (the log here).
TEST_F(Tessel, ItsHomeAndFilesArePrivateWhateverTheUmask) {
  // Opens the home to group and others first (0755), so the check for 0700 below proves that
  // tessel tightens a folder that already exists.
  fs::permissions(home.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  // run() is not used because the umask has to be set in the same shell, from which tessel
  // inherits it. Under 022 a plainly created file would be 0644 and a folder 0755. The
  // healthcheck's verdict does not matter here, only the files it leaves.
  const auto r = testkit::run_command(
      "cd '" + home.path().string() + "' && umask 022 && env -u TESSEL_LOG -u TESSEL_LOG_CAP_MB TESSEL_HOME='" +
      home.path().string() + "' NO_COLOR=1 " + TESSEL_BINARY + " --metrics off healthcheck --min-disk-gb 0");
  (void)r;
  // The mask keeps the nine permission bits and drops set-user-ID, set-group-ID and sticky, which
  // the comparison should not depend on.
  EXPECT_EQ(fs::status(home.path()).permissions() & fs::perms::all, fs::perms::owner_all);
  const auto logs = log_files();
  // With no files the loop below would pass without checking anything.
  ASSERT_FALSE(logs.empty());
  for (const auto& file : logs) {
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << file;
  }
  EXPECT_EQ(fs::status(home / "logs").permissions() & fs::perms::all, fs::perms::owner_all);
}

// chat resolves its flags, then says it holds no conversation, with a failing status: a script
// must not take it for a model that answered.
TEST_F(Tessel, ChatResolvesTheFlagsThenSaysItHoldsNoConversation) {
  testkit::ModelFolderRecipe recipe;
  const auto folder = testkit::write_model_folder(home / "m", recipe);
  const auto r = run("--metrics off chat --model " + folder.dir.string() + " --device cpu");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "tessel chat   model=" + folder.dir.string() + "  device=cpu\n");
  EXPECT_NE(r.err.find("holds no conversation in this build"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Metal claim acquired"), std::string::npos) << "the CPU takes no claim\n" << r.err;

  const auto missing = run("--metrics off chat --model /nonexistent/model --device cpu");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("Error: load_config: "), std::string::npos) << missing.err;
  // A model that cannot be loaded ends the command before its heading, so standard output stays
  // empty.
  EXPECT_EQ(missing.out, "");
}

TEST_F(Tessel, HealthcheckExitsWithItsVerdict) {
  // The machine checks alone. With metrics off nothing creates the database, so the run is red.
  const auto red = run("--metrics off healthcheck --human --min-disk-gb 0");
  EXPECT_EQ(red.status, 1) << red.err;
  EXPECT_NE(red.out.find(
                "db: RED \xE2\x80\x94 DB file not found: " + (home / "metrics" / "runs.db").string() + "\n"),
            std::string::npos)
      << red.out;
  // A minimum of 0 GB makes the disk check pass however full the machine is.
  EXPECT_NE(red.out.find("disk:logs: GREEN"), std::string::npos) << red.out;
  // Matching the very end of the output also shows that db is the only red check.
  EXPECT_TRUE(red.out.ends_with("aggregate: FAIL: db\n")) << red.out;

  // TESSEL_METRICS_DB names the database when --db is absent; --db wins over it.
  { std::ofstream(home / "elsewhere.db"); }
  const std::string db_env = "TESSEL_METRICS_DB='" + (home / "elsewhere.db").string() + "'";
  const auto green = run("--metrics off healthcheck --min-disk-gb 0", db_env);
  EXPECT_EQ(green.status, 0) << green.out << green.err;
  EXPECT_TRUE(green.out.ends_with("{\"check\":\"aggregate\",\"status\":\"green\",\"red_checks\":[]}\n"))
      << green.out;
  // The variable still names the good file, so the failure can only come from --db being
  // preferred.
  EXPECT_EQ(run("--metrics off healthcheck --min-disk-gb 0 --db /nonexistent.db", db_env).status, 1);

  // An unreadable registry file is the command's own error: status 2, no aggregate line.
  std::ofstream(home / "registry.json") << "{";
  // A lone brace is incomplete JSON, so the file can be read but not parsed.
  const auto broken = run("healthcheck --registry " + (home / "registry.json").string());
  EXPECT_EQ(broken.status, 2);
  EXPECT_NE(broken.err.find("Error: load registry " + (home / "registry.json").string() + ": "),
            std::string::npos)
      << broken.err;
  EXPECT_EQ(broken.out.find("aggregate"), std::string::npos) << broken.out;
}

TEST_F(Tessel, EvalPplAndKvCalibrateRunFromTheEntry) {
  testkit::ModelFolderRecipe recipe;
  recipe.tokenizer = true;
  const auto folder = testkit::write_model_folder(home / "m", recipe);
  std::ofstream(home / "corpus.txt") << "one two three four five six seven eight nine ten";
  const auto ppl =
      run("--metrics off eval ppl --model " + folder.dir.string() + " --text-file " +
          (home / "corpus.txt").string() + " --corpus '' --device cpu --ctx-window 16 --stride 8");
  ASSERT_EQ(ppl.status, 0) << ppl.err;
  // Parsing all of standard output also checks that nothing else, such as a log line, is mixed
  // into the summary.
  const auto summary = nlohmann::ordered_json::parse(ppl.out);
  EXPECT_EQ(summary["arch"], "Qwen3ForCausalLM");
  EXPECT_EQ(summary["ctx_window"], 16);

  // The error is about the device although the paths are made up too, so the device is checked
  // before the files are read.
  const auto bad = run("--metrics off eval ppl --model /m --text-file /t --corpus x --device tpu");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("Error: --device must be 'cpu' or 'gpu', got 'tpu'"), std::string::npos) << bad.err;

  testkit::ModelFolderRecipe wide;
  wide.shape.head_dim = 32;
  const auto calibrated = testkit::write_model_folder(home / "wide", wide);
  const auto calib = run("--metrics off kv-calibrate " + calibrated.dir.string() + " --recipe turbo2");
  ASSERT_EQ(calib.status, 0) << calib.err;
  EXPECT_NE(calib.out.find("  2 layers calibrated for turbo2\n"), std::string::npos) << calib.out;
  // The result is written into the model folder itself, not into tessel's home.
  EXPECT_TRUE(std::filesystem::exists(calibrated.dir / "kv_calib.json"));
  const auto missing = run("--metrics off kv-calibrate " + (home / "none").string());
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("Error: kv-calibrate: "), std::string::npos) << missing.err;
}

TEST_F(Tessel, HealthcheckSeesALiveServerThroughItsClaimAndHealthEndpoint) {
  const uint16_t port = free_port();
  const std::string p = std::to_string(port);
  // The server below is started without run() and its shell line, so the home is set in this
  // process for the child to inherit.
  testkit::ScopedEnv tessel_home("TESSEL_HOME", home.path().c_str());
  std::promise<void> listening;
  // Filled by the server thread and read only after join(), which is what makes the access ordered
  // without a lock.
  std::optional<common::Result<common::ChildRun, std::error_code>> served;
  // run_child returns only when the server has ended, so it needs its own thread while the
  // healthcheck runs.
  std::thread server([&] {
    bool said = false;
    common::ChildOptions options;
    options.time_limit = std::chrono::seconds(120);
    options.on_stdout = [&](std::string_view text) {
      // The heading is the sign that the server is up. A promise can be set only once, and a
      // second set_value would throw, hence the flag.
      if (!said && text.find("tessel serve") != std::string_view::npos) {
        said = true;
        listening.set_value();
      }
      return true;
    };
    const std::vector<std::string> args = {"--metrics", "off", "serve", "--port", p};
    served = common::run_child(TESSEL_BINARY, args, options);
    // A server that ended before its heading has to release the waiting test too, or it would wait
    // for ever.
    if (!said) listening.set_value();
  });
  listening.get_future().wait();

  const std::string pid = testkit::read_file(tessel::server::claim::claim_path(port));
  const auto live = run("--metrics off healthcheck --min-disk-gb 0 --port " + p);
  // Stopped before anything is asserted, so that a failure leaves no server behind.
  if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
  server.join();
  ASSERT_FALSE(pid.empty());
  ASSERT_TRUE(served && served->ok());
  // Ending on SIGTERM has to count as success, not as a death by signal.
  EXPECT_TRUE((*served)->succeeded()) << (*served)->err;

  std::vector<nlohmann::json> lines;
  // Takes one JSON object per line: for "a\nb\n" the pieces start at 0 and 2, and the search from
  // 4 finds no further newline and stops.
  for (size_t at = 0, end; (end = live.out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(nlohmann::json::parse(live.out.substr(at, end - at)));
  ASSERT_GE(lines.size(), 2u) << live.out << live.err;
  EXPECT_EQ(lines[0]["check"], "claim");
  EXPECT_EQ(lines[0]["detail"], "port=" + p + " pid=" + pid + " alive");
  EXPECT_EQ(lines[1]["check"], "http");
  EXPECT_EQ(lines[1]["detail"], "port=" + p + " HTTP 200 ok=true");

  // Stopped: no claim file, nothing listening.
  const auto gone = run("--metrics off healthcheck --human --min-disk-gb 0 --port " + p);
  // With metrics off the missing database alone would give this status, so the two messages below
  // are the real proof that the server is gone.
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.out.find("claim: RED \xE2\x80\x94 claim file /tmp/tessel." + p + ".claim not found\n"),
            std::string::npos)
      << gone.out;
  EXPECT_NE(gone.out.find("http: RED \xE2\x80\x94 TCP connect to 127.0.0.1:" + p + ": Connection refused\n"),
            std::string::npos)
      << gone.out;
}

}  // namespace
