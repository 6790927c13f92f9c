// The inference address, its probe, starting tessel and the failure line of its log.

#include <nlohmann/json.hpp>

#include "manager_fixture.h"
#include "testkit/hung_server.h"
#include "testkit/fake_http_server.h"

namespace halyard {
namespace {

// Most tests here save an inference URL into the temporary home's config.json and then ask a
// HelperManager about it. The manager turns the URL into an address, probes that address for a
// model list, and starts tessel only when no server answers there. Starts run a fake tessel,
// steered by environment variables and logging each launch to a record file that starts() reads
// back. Deadlines and back-off run on the fake clock, while the processes need real time, so the
// paced clocks tie the two together. The last test covers the text taken from a log, which becomes
// the reason when a start gives up.
class InferenceServerTest : public ManagerTest {
 protected:
  // A failed ASSERT leaves only this helper, not the test that called it. The macro also needs a
  // void return type here.
  void pointAt(const std::string& inferenceURL) {
    AppConfig config{inferenceURL, "m", std::nullopt, std::nullopt, std::nullopt};
    ASSERT_TRUE(config.save(home_.paths(), secrets_));
  }
  void pointAtPort(int port) { pointAt("http://127.0.0.1:" + std::to_string(port) + "/v1"); }

  template <class T>
  static bool is(const InferenceProbe& probe) {
    return std::holds_alternative<T>(probe.outcome);
  }
};

// The manager is built once, before any config exists, and still follows each later save, so it
// must not keep the first address it worked out. A URL without a port gives 7659, not HTTP's usual
// 80; text that is no URL gives the whole default address; an IPv6 host loses its brackets.
TEST_F(InferenceServerTest, TheAddressComesFromTheInferenceURL) {
  HelperManager& m = manager(queued_);
  EXPECT_EQ(m.inferenceAddress(), (std::pair<std::string, int>{"127.0.0.1", 7659}));  // no config.json
  const std::vector<std::pair<std::string, std::pair<std::string, int>>> cases = {
      {"http://localhost:8000/v1", {"localhost", 8000}},
      {"http://127.0.0.1/v1", {"127.0.0.1", 7659}},
      {"https://10.1.2.3:9000/api/v2", {"10.1.2.3", 9000}},
      {"not a url", {"127.0.0.1", 7659}},
      {"http://[::1]:7000/v1", {"::1", 7000}},
  };
  for (const auto& [url, address] : cases) {
    pointAt(url);
    EXPECT_EQ(m.inferenceAddress(), address) << url;
  }
}

TEST_F(InferenceServerTest, ProbeOutcomes) {
  HelperManager& m = manager(queued_);
  testkit::FakeHttpServer server;
  std::string body;
  int status = 200;
  // The reply is built from the captured variables at each request, so the loop changes the
  // server's answer just by assigning status and body before it probes.
  server.on("GET", "/v1/models", [&](const auto&) { return testkit::FakeHttpServer::Reply(status, body); });
  struct Case {
    int status;
    std::string body;
    std::optional<std::vector<std::string>> ids;  // nothing: portConflict
  };
  // Healthy takes both a 200 and a data array whose entries have ids. An empty array still counts
  // as healthy, with no ids, while the same body under a 404 is a conflict.
  const std::vector<Case> cases = {
      {200, R"({"object":"list","data":[{"id":"qwen3-4b","object":"model"},{"id":"other"}]})",
       std::vector<std::string>{"qwen3-4b", "other"}},
      {200, R"({"data":[]})", std::vector<std::string>{}},
      {200, R"({"object":"list"})", std::nullopt},
      {200, R"({"data":[{"name":"no id"}]})", std::nullopt},
      {200, "not json", std::nullopt},
      {404, R"({"data":[]})", std::nullopt},
      {503, "", std::nullopt},
  };
  pointAtPort(server.port());
  for (const auto& c : cases) {
    status = c.status;
    body = c.body;
    const InferenceProbe probe = m.probeInference();
    if (c.ids) {
      // This has to be an ASSERT: std::get throws when the variant holds another alternative.
      ASSERT_TRUE(is<InferenceProbe::Healthy>(probe)) << c.body;
      EXPECT_EQ(std::get<InferenceProbe::Healthy>(probe.outcome).ids, *c.ids);
    } else {
      EXPECT_TRUE(is<InferenceProbe::PortConflict>(probe)) << c.status << " " << c.body;
    }
  }
  // With no listener the port is free for tessel to take. A listener that gives no model list is a
  // conflict instead, because tessel could not bind that port.
  pointAtPort(testkit::closed_port());
  EXPECT_TRUE(is<InferenceProbe::PortFree>(m.probeInference()));
  testkit::HungServer silent;
  pointAtPort(silent.port());
  EXPECT_TRUE(is<InferenceProbe::PortConflict>(m.probeInference()));
}

TEST_F(InferenceServerTest, AServerAlreadyAnsweringIsAdopted) {
  // With tessel installed a launch would be possible, so the empty starts() at the end shows that
  // the manager chose not to launch. The server is adopted even though it serves "x" and not the
  // model that was asked for.
  install("tessel");
  testkit::FakeHttpServer server;
  server.on("GET", "/v1/models", [](const auto&) { return testkit::FakeHttpServer::Reply(200, R"({"data":[{"id":"x"}]})"); });
  pointAtPort(server.port());
  const InferenceStart start = manager(threads_).startInferenceServer("/models/qwen3-4b");
  ASSERT_TRUE(std::holds_alternative<InferenceStart::AdoptedMeanwhile>(start.outcome));
  EXPECT_EQ(std::get<InferenceStart::AdoptedMeanwhile>(start.outcome).ids, std::vector<std::string>{"x"});
  EXPECT_TRUE(starts().empty());
}

TEST_F(InferenceServerTest, TesselStartsOnTheModelFolderAndIsWaitedFor) {
  install("tessel");
  const int port = testkit::closed_port();
  pointAt("http://127.0.0.1:" + std::to_string(port) + "/v1");
  HelperManager& m = manager(threads_, &slowPaced_);  // ends as soon as the server answers
  // The child gets its environment at launch, so the variable must be set before the start and
  // stay in scope while the server may be launched.
  testkit::ScopedEnv serves(helper_env::inference, "serve-after:300");
  const InferenceStart start = m.startInferenceServer(home_.path() / "models/qwen3-4b");
  ASSERT_TRUE(std::holds_alternative<InferenceStart::Started>(start.outcome));
  const auto launched = starts("tessel");
  ASSERT_EQ(launched.size(), 1u);
  // The whole command line is compared, so a new, dropped or reordered flag fails here. Port and
  // host come from the configured URL. No settings were saved, so the cache size of 4 is the
  // default.
  EXPECT_EQ(launched[0].args, (std::vector<std::string>{"serve", "--model", (home_.path() / "models/qwen3-4b").string(),
                                                        "--port", std::to_string(port), "--host", "127.0.0.1",
                                                        "--metrics", "off", "--log-cap-mb", "50", "--max-ctx",
                                                        "16384", "--kv-ssd-cache-gb", "4"}));
  EXPECT_EQ(launched[0].noColor, "1");
  ASSERT_EQ(m.children().size(), 1u);
  // Comparing with the pid the helper recorded itself proves that the tracked child is the process
  // that really ran.
  EXPECT_EQ(m.children()[0], (HelperChild{"tessel", "serve", launched[0].pid}));
  const InferenceProbe probe = m.probeInference();
  ASSERT_TRUE(std::holds_alternative<InferenceProbe::Healthy>(probe.outcome));
  // The served id is the last part of the model folder's path.
  EXPECT_EQ(std::get<InferenceProbe::Healthy>(probe.outcome).ids, std::vector<std::string>{"qwen3-4b"});
  m.stop();
}

// The prompt cache's disk tier goes with the server the app starts, as large as the setting says;
// a setting of 0 starts it without one.
TEST_F(InferenceServerTest, TesselStartsWithThePromptCacheDiskTierOfTheSetting) {
  install("tessel");
  const std::vector<std::pair<int64_t, std::vector<std::string>>> cases = {
      {12, {"--kv-ssd-cache-gb", "12"}},
      {0, {}},
  };
  for (const auto& [diskGB, flag] : cases) {
    SCOPED_TRACE(diskGB);
    AppSettings settings;
    settings.promptCacheDiskGB = diskGB;
    settings.save(home_.paths());
    const int port = testkit::closed_port();
    pointAtPort(port);
    // The record file keeps growing over the rounds, so each round checks for one launch more than
    // before instead of a fixed count.
    const size_t before = starts("tessel").size();
    HelperManager& m = manager(threads_, &slowPaced_);
    testkit::ScopedEnv serves(helper_env::inference, "serve-after:300");
    ASSERT_TRUE(std::holds_alternative<InferenceStart::Started>(m.startInferenceServer("/models/m").outcome));
    const auto launched = starts("tessel");
    ASSERT_EQ(launched.size(), before + 1);
    const std::vector<std::string>& args = launched.back().args;
    // Without the flag, find gives end() and the copied range is empty, which is what the 0 case
    // expects. For 12 the range must be exactly the flag and its value, so the pair also has to
    // come last.
    const auto at = std::find(args.begin(), args.end(), "--kv-ssd-cache-gb");
    EXPECT_EQ(std::vector<std::string>(at, args.end()), flag);
    m.stop();
    // Waiting here keeps this round's server from living on into the next one, which builds a new
    // manager.
    ASSERT_TRUE(m.awaitInferenceServerExit(std::chrono::seconds(5)));
  }
}

TEST_F(InferenceServerTest, AStartGivesUp) {
  install("tessel");
  pointAtPort(testkit::closed_port());
  // The error sits between two other lines, so taking simply the first or last line of the log
  // would give the wrong reason.
  testkit::ScopedEnv said(helper_env::stderrText, "loading\nError: no weights in the model folder\nbye");
  struct Case {
    const char* name;
    const char* behaviour;
    Clock* clock;
  };
  // A server that exits at once is given up by the back-off; one that never answers meets the
  // deadline. Either way the reason is the log's error line. The back-off's relaunches are real
  // processes: the slower pace leaves them ample real time before the fake deadline.
  for (const Case& c : {Case{"exits at once", "exit:1", &slowPaced_}, Case{"never answers", "sleep", &paced_}}) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnv behaviour(helper_env::inference, c.behaviour);
    HelperManager& m = manager(threads_, c.clock);
    // Both paced clocks advance clock_, so this measures fake time. The 180 s deadline costs about
    // 1.8 s of real time on paced_ and 18 s on slowPaced_.
    const auto began = clock_.wallNow();
    const InferenceStart start = m.startInferenceServer("/models/m");
    ASSERT_TRUE(std::holds_alternative<InferenceStart::GaveUp>(start.outcome));
    EXPECT_EQ(std::get<InferenceStart::GaveUp>(start.outcome).reason, "Error: no weights in the model folder");
    if (std::string_view(c.behaviour) == "sleep") {
      EXPECT_GE(clock_.wallNow() - began, 180s);
      // The process never ended, so the back-off had nothing to count and the engine is not marked
      // as given up, although the start itself was.
      EXPECT_TRUE(m.gaveUpEngines().empty());
    } else {
      // SupervisionTest sees back-off waits of 1, 2, 4, 8 and 16 s around five launches. That is
      // 31 s in all, far below the deadline.
      EXPECT_LT(clock_.wallNow() - began, 180s);
      EXPECT_EQ(m.gaveUpEngines(), std::set<std::string>{"tessel"});
      EXPECT_EQ(starts("tessel").size(), 5u);
    }
    m.stop();
    manager_.reset();
    // starts() reads the whole record, so removing it keeps one case's launches out of the next
    // case's count.
    std::filesystem::remove(record_path_);
  }
  // The give-up mark is cleared by the next start.
  testkit::ScopedEnv serves(helper_env::inference, "serve");
  HelperManager& m = manager(threads_, &paced_);
  EXPECT_TRUE(std::holds_alternative<InferenceStart::Started>(m.startInferenceServer("/models/m").outcome));
  m.stop();
}

TEST_F(InferenceServerTest, NoTesselProgram) {
  // No helper is installed and queued_ is never drained, so the refusal has to come back without a
  // worker task having run.
  const InferenceStart start = manager(queued_).startInferenceServer("/models/m");
  ASSERT_TRUE(std::holds_alternative<InferenceStart::GaveUp>(start.outcome));
  EXPECT_EQ(std::get<InferenceStart::GaveUp>(start.outcome).reason, "no tessel binary in the app's helpers folder");
}

TEST_F(InferenceServerTest, TheFailureTextIsTheLastErrorLine) {
  HelperManager& m = manager(queued_);
  // This is 7 + 280 + 13 = 300 characters. The last 140 are 127 x and 13 y, without the word
  // "error", so the line must be matched before it is cut.
  const std::string longLine = "error: " + std::string(280, 'x') + std::string(13, 'y');
  const std::string filler(8192, 'a');
  struct Case {
    const char* name;
    std::string log;
    std::optional<std::string> text;
  };
  // "error" matches in any case, "panic" only in lower case. In the two-byte character case the
  // line has 6 + 150 + 2 = 158 characters, and the last 140 are 138 a and both é, 142 bytes. The
  // cut window comes from a log of 2 + 6 + 8184 + 1 = 8193 bytes: the last 8192 begin at the
  // second byte of é, and nothing is reported even though "error" lies inside them.
  const std::vector<Case> cases = {
      {"the error line among others", "starting up\nsomething Error happened\nshutting down\n", "something Error happened"},
      {"the last one wins", "panic: first\n\nERROR: second\n\n", "ERROR: second"},
      {"panic is case-sensitive", "PANIC here\nall fine\n", std::nullopt},
      {"panic", "thread main panic: boom\n", "thread main panic: boom"},
      {"cut to 140 characters", longLine + "\n", longLine.substr(longLine.size() - 140)},
      {"characters, not bytes", "error " + std::string(150, 'a') + "\xc3\xa9\xc3\xa9", std::string(138, 'a') + "\xc3\xa9\xc3\xa9"},
      {"only the last 8192 bytes", "error long ago\n" + filler, std::nullopt},
      {"a window cut inside a character", std::string("\xc3\xa9") + "error " + std::string(8184, 'e') + "\n", std::nullopt},
      {"nothing matches", "all good\n", std::nullopt},
  };
  for (const auto& c : cases) {
    home_.write(".local/share/vellmar/logs/tessel-serve.log", c.log);
    EXPECT_EQ(m.logFailureText("tessel-serve"), c.text) << c.name;
  }
  // A log that does not exist gives no text rather than an error.
  EXPECT_EQ(m.logFailureText("missing"), std::nullopt);
}

}  // namespace
}  // namespace halyard
