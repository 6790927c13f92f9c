// Setting up the engines at launch, config.json, starting their children, and the settings'
// switches.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>

#include "halyard/base/catalog/model_catalog.h"
#include "halyard/base/engine_config/engine_toml.h"
#include "halyard/helpers/processes/helper_tools.h"
#include "halyard/helpers/processes/process_host.h"
#include "manager_fixture.h"
#include "testkit/hung_server.h"
#include "testkit/fake_mcp_server.h"

namespace halyard {
namespace {

// Adds to the manager fixture the views these tests compare: the configuration as saved, the
// expected service addresses, and the running children by engine and role.
class EnginesTest : public ManagerTest {
 protected:
  // Loaded afresh on each call, so an expectation checks what the manager saved and not an object
  // it still holds in memory.
  AppConfig config() { return AppConfig::load(home_.paths(), secrets_, hardware_); }
  // The engine must have an entry in options_.mcpPorts, because the iterator is used unchecked.
  std::string url(std::string_view engine) const {
    return "http://127.0.0.1:" + std::to_string(options_.mcpPorts.find(engine)->second) + "/mcp";
  }
  // A set hides duplicates: two watchers of one engine look like one. Tests that must rule out a
  // second child compare children().size() as well or instead.
  std::set<std::pair<std::string, std::string>> roles() const {
    std::set<std::pair<std::string, std::string>> out;
    for (const auto& c : manager_->children()) out.emplace(c.engine, c.role);
    return out;
  }

  // As fixture members these settings hold for the whole test; a test that needs another value
  // puts its own ScopedEnv on top.
  testkit::ScopedEnv token_{helper_env::token, "tok-1"};
  testkit::ScopedEnv watchSleeps_{helper_env::watch, "sleep"};
};

TEST_F(EnginesTest, AFirstLaunchWritesBothServicesAndTheDefaults) {
  install("quarry");
  install("courier");
  HelperManager& m = manager(queued_);
  // Nothing is drained from queued_ here, so all that follows must have been done by prepare()
  // itself, before it returned.
  m.prepare();

  ASSERT_EQ(m.engines().size(), 2u);
  const HelperEngine& quarry = m.engines()[0];
  EXPECT_EQ(quarry.name, "quarry");
  EXPECT_EQ(quarry.nameSpace, "icloud");
  EXPECT_EQ(quarry.binary, home_.path() / "helpers/quarry");
  EXPECT_EQ(quarry.serveURL, url("quarry"));
  EXPECT_EQ(quarry.token, "tok-1");  // the printed token, blanks trimmed
  EXPECT_FALSE(quarry.launchdServe);
  EXPECT_FALSE(quarry.launchdIndexer);
  EXPECT_EQ(m.engines()[1].nameSpace, "imessage");

  const AppConfig written = config();
  EXPECT_EQ(written.inferenceURL, "http://127.0.0.1:7659/v1");
  const auto recommended = ModelCatalog::recommendation(hardware_, std::nullopt);
  // The catalog may have no recommendation for this hardware, and then the saved model is expected
  // to be empty.
  EXPECT_EQ(written.model, recommended.entry ? recommended.entry->id : "");
  EXPECT_EQ(written.icloud, (AppConfig::Service{url("quarry"), "tok-1"}));
  EXPECT_EQ(written.imessage, (AppConfig::Service{url("courier"), "tok-1"}));
  EXPECT_EQ(written.documentRoot, "~/Documents");
  // The token must not stand in config.json as text, although config() has just returned it: it
  // comes back through secrets_.
  EXPECT_EQ(testkit::read_file(home_.paths().configFile()).find("tok-1"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(home_.paths().configFile().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. Only the owner may read or write
  // the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // quarry's language model follows the app's inference server.
  EXPECT_EQ(EngineTOML::value(home_.paths().quarryConfig, "llm", "base_url"), "\"http://127.0.0.1:7659/v1\"");
}

TEST_F(EnginesTest, MissingProgramsAndTokensLeaveTheirPartsOut) {
  install("quarry");
  // A null value leaves the variable unset, so the engine has no token to give. Its service is
  // still saved, with the address alone, while courier, which is not installed, gets no entry.
  testkit::ScopedEnv noToken(helper_env::token, nullptr);
  HelperManager& m = manager(queued_);
  m.prepare();
  ASSERT_EQ(m.engines().size(), 1u);
  EXPECT_EQ(m.engines()[0].token, std::nullopt);
  const AppConfig written = config();
  EXPECT_EQ(written.icloud, (AppConfig::Service{url("quarry"), std::nullopt}));
  EXPECT_EQ(written.imessage, std::nullopt);
}

TEST_F(EnginesTest, ASwitchedOffEngineIsSetUpButNotStartedUntilSwitchedOn) {
  install("quarry");
  install("courier");
  AppSettings settings;
  settings.imessageEnabled = false;
  // Has to be saved before prepare(), which takes the switched-off engines from the settings.
  settings.save(home_.paths());
  HelperManager& m = manager(queued_);
  m.prepare();
  EXPECT_EQ(m.engines().size(), 2u);
  EXPECT_EQ(m.disabledEngines(), std::set<std::string>{"courier"});
  EXPECT_EQ(config().imessage, std::nullopt);

  m.start();
  // Checked before the switch below: courier is set up and counted among the engines, yet has
  // neither a child nor a queued loop.
  EXPECT_EQ(roles(), (std::set<std::pair<std::string, std::string>>{{"quarry", "serve"}, {"quarry", "watch"}}));
  EXPECT_EQ(queued_.queued(), 0u);  // no ETL loop

  m.setEngineNow("imessage", true);
  EXPECT_EQ(config().imessage, (AppConfig::Service{url("courier"), "tok-1"}));
  EXPECT_TRUE(roles().count({"courier", "serve"}));
  // The loop is only queued, since nothing drains the workers in this test, so no ETL pass shows
  // up among the children.
  EXPECT_EQ(queued_.queued(), 1u);  // courier's ETL loop
  // Switching quarry on again does not start a second watcher.
  m.setEngineNow("icloud", true);
  // The three are quarry's serve and watch and courier's serve. The list is counted because
  // roles() would not show a duplicate.
  EXPECT_EQ(m.children().size(), 3u);

  m.setEngineNow("icloud", false);
  EXPECT_EQ(config().icloud, std::nullopt);
  // The ended children are missing at once, although their ends have not been processed:
  // disableEngine takes them off the list itself.
  EXPECT_EQ(roles(), (std::set<std::pair<std::string, std::string>>{{"courier", "serve"}}));
  m.stop();
}

TEST_F(EnginesTest, SwitchingOffAndOnDuringTheBackOffKeepsOneOfEach) {
  install("quarry");
  HelperManager& m = manager(queued_);
  m.prepare();
  m.start();
  const auto first = m.children();
  ASSERT_EQ(first.size(), 2u);
  m.start();  // once per run: a second start neither ends nor adds anything
  EXPECT_EQ(m.children(), first);

  m.setEngineNow("icloud", false);
  // Each ended child queues one childExited task. Leaving both undrained holds the test at the
  // point where the old ends are known but unanswered, and only then is the engine switched on
  // again.
  ASSERT_TRUE(eventually([&] { return queued_.queued() == 2; }));  // both ends, not yet answered
  m.setEngineNow("icloud", true);
  EXPECT_EQ(roles(), (std::set<std::pair<std::string, std::string>>{{"quarry", "serve"}, {"quarry", "watch"}}));
  queued_.drain();  // the old children's relaunches find new ones running
  // Each drained task finds a child with its engine and role and returns. Without that check there
  // would be four children, which roles() would not reveal.
  EXPECT_EQ(m.children().size(), 2u);
  m.stop();
}

TEST_F(EnginesTest, TheSettingsStoresSwitchCompletesOnTheMainThread) {
  install("quarry");
  HelperManager& m = manager(queued_);
  m.prepare();
  bool done = false;
  // The work passes through two queues: draining the workers does the switching, and the callback
  // runs only once the main thread's pending calls are run.
  m.setEngine("icloud", false, [&] { done = true; });
  queued_.drain();
  EXPECT_FALSE(done);
  main_.runPending();
  EXPECT_TRUE(done);
  EXPECT_EQ(m.disabledEngines(), std::set<std::string>{"quarry"});
}

TEST_F(EnginesTest, TheIndexersOwnUnitsTakeOverWhatTheyRun) {
  install("quarry");
  // Each case gives the units present and what the app must then leave to them: the address, the
  // flags and the children it still starts.
  struct Case {
    const char* name;
    std::optional<std::string> serveExec;
    bool watchUnit;
    std::string serveURL;
    bool launchdServe;
    std::set<std::pair<std::string, std::string>> children;
  };
  const std::string own = url("quarry");
  // In the first case the unit's address replaces the app's own and no serve child is started. In
  // the second nothing follows --http, so the unit gives no address and the app serves by itself.
  // In the third the watcher belongs to the unit, whose program also becomes the engine's binary.
  const std::vector<Case> cases = {
      {"serve unit with an address", "\"/opt/q/quarry\" \"-v\" \"serve\" \"--http\" \"127.0.0.1:9911\"", false,
       "http://127.0.0.1:9911/mcp", true, {{"quarry", "watch"}}},
      {"--http last", "\"/opt/q/quarry\" \"serve\" \"--http\"", false, own, false,
       {{"quarry", "serve"}, {"quarry", "watch"}}},
      {"watch unit", std::nullopt, true, own, false, {{"quarry", "serve"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The home folder is shared by the cases, so units left by the previous one would otherwise
    // count for this one. The saved configuration does stay, and the address check below shows
    // that prepare() updates it.
    std::filesystem::remove_all(home_.path() / ".config/systemd");
    if (c.serveExec) unit("com.quarry.serve", *c.serveExec);
    if (c.watchUnit) unit("com.quarry.watch", "\"/opt/q/quarry\" \"-v\" \"watch\"");
    HelperManager& m = manager(queued_);
    m.prepare();
    ASSERT_EQ(m.engines().size(), 1u);
    EXPECT_EQ(m.engines()[0].serveURL, c.serveURL);
    EXPECT_EQ(m.engines()[0].launchdServe, c.launchdServe);
    EXPECT_EQ(m.engines()[0].launchdIndexer, c.watchUnit);
    EXPECT_EQ(config().icloud->url, c.serveURL);
    EXPECT_EQ(m.engineBinary("icloud"), c.watchUnit ? fs::path("/opt/q/quarry") : home_.path() / "helpers/quarry");
    m.start();
    EXPECT_EQ(roles(), c.children);
    m.stop();
    // Ends this case's manager completely before the next round changes the units.
    manager_.reset();
  }
}

TEST_F(EnginesTest, EndpointAnswers) {
  HelperManager& m = manager(queued_);
  testkit::FakeMcpServer mcp("tok-1");
  testkit::FakeMcpServer broken("");
  broken.answerWith(500);
  testkit::HungServer silent;
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> token;
    bool answers;
  };
  // Only a 200 counts as an answer. Refusals, server errors, silence, a closed port and an
  // unusable address all have to give false, without an exception.
  const std::vector<Case> cases = {
      {"200 with the token", mcp.url(), "tok-1", true},
      {"401 with a wrong token", mcp.url(), "wrong", false},
      {"401 without one", mcp.url(), std::nullopt, false},
      {"500", broken.url(), std::nullopt, false},
      {"silent socket", silent.base_url() + "/mcp", "tok-1", false},
      {"closed port", "http://127.0.0.1:" + std::to_string(testkit::closed_port()) + "/mcp", "tok-1", false},
      {"not an address", "not a url", "tok-1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(m.endpointAnswers(c.url, c.token), c.answers) << c.name;
  // Three of the cases reach this server, but one method is recorded: the calls refused with 401
  // do not get that far.
  EXPECT_EQ(mcp.methods(), std::vector<std::string>{"tools/list"});
  EXPECT_EQ(mcp.requests().at(0).header("Content-Type"), "application/json");
}

TEST_F(EnginesTest, AServiceAlreadyAnsweringGetsNoServeChild) {
  install("quarry");
  // Listens on the port the app would give quarry, and must be up before start(), which then
  // leaves out the serve child and starts just the watcher.
  testkit::FakeMcpServer running("tok-1", options_.mcpPorts["quarry"]);
  HelperManager& m = manager(queued_);
  m.prepare();
  m.start();
  EXPECT_EQ(roles(), (std::set<std::pair<std::string, std::string>>{{"quarry", "watch"}}));
  m.stop();
}

TEST_F(EnginesTest, StartEndsTheHelpersOfAnEarlierRun) {
  install("quarry");
  const pid_t old = testkit::startLeftover(testkit::installFakeHelper(home_.path() / "old", "quarry"));
  // Pid 0 and negative values address whole groups of processes and 1 is init, so a failed start
  // must not get into the pid file that the manager acts on.
  ASSERT_GT(old, 1);
  // Between fork and exec a new process can still carry the test's own name. This waits up to 500
  // times 10 ms, 5 s in all, for the name to become quarry.
  for (int i = 0; i < 500 && processProgramName(old) != "quarry"; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(home_.paths().ensureAppData());
  // Written before the manager starts, so that start() finds the pid as if an earlier run had left
  // it there.
  home_.write(".local/share/vellmar/helpers.pid", std::to_string(old) + "\n");
  HelperManager& m = manager(queued_);
  m.prepare();
  m.start();
  EXPECT_TRUE(testkit::processGone(old));
  m.stop();
}

TEST_F(EnginesTest, SetModelRecordsOnlyAChange) {
  install("quarry");
  HelperManager& m = manager(queued_);
  m.prepare();
  const std::string before = testkit::read_file(home_.paths().configFile());
  // Removing the engine's file makes a write visible: if setting the same model touched it, the
  // file would exist again.
  std::filesystem::remove(home_.paths().quarryConfig);
  m.setModel(config().model);
  EXPECT_EQ(testkit::read_file(home_.paths().configFile()), before);
  EXPECT_FALSE(fs::exists(home_.paths().quarryConfig));

  m.setModel("other-model");
  EXPECT_EQ(config().model, "other-model");
  // Changing the model must leave the saved services and their token as they were.
  EXPECT_EQ(config().icloud, (AppConfig::Service{url("quarry"), "tok-1"}));
  EXPECT_EQ(EngineTOML::value(home_.paths().quarryConfig, "llm", "model"), "\"other-model\"");
}

TEST_F(EnginesTest, TheStandingInstructionsAreKeptOutOfTheIndex) {
  install("quarry");
  // The root already in quarry's own file wins over the default ~/Documents and is saved with its
  // tilde unexpanded.
  home_.write(".local/share/quarry/config.toml", "[source]\nroot = \"~/Docs\"\n");
  home_.write("Docs/Agent Instructions.md", "- be brief\n");
  manager(queued_).prepare();
  EXPECT_EQ(config().documentRoot, "~/Docs");
  EXPECT_EQ(EngineTOML::stringArray(home_.paths().quarryConfig, "source", "exclude_globs"),
            std::vector<std::string>{"Agent Instructions.md"});
}

TEST_F(EnginesTest, TheEngineCheckUsesAPrivateFileItRemoves) {
  const fs::path courier = install("courier");
  // Makes the fake helper refuse a configuration that mentions this key, which gives the test one
  // accepted and one refused check.
  testkit::ScopedEnv reject(helper_env::configReject, "caption_endpoint");
  HelperManager& m = manager(queued_);
  EXPECT_TRUE(m.validateEngineConfig("[attachments]\nlookback_days = 30\n", courier));
  EXPECT_FALSE(m.validateEngineConfig("[attachments]\ncaption_endpoint = \"x\"\n", courier));
  EXPECT_FALSE(m.validateEngineConfig("", home_.path() / "helpers/none"));
  const auto checks = starts("courier");
  // Three calls but two starts: the third names a program that does not exist, so it fails without
  // running anything.
  ASSERT_EQ(checks.size(), 2u);
  for (const auto& check : checks) {
    ASSERT_EQ(check.args.size(), 4u);
    const fs::path probe = check.args[1];
    EXPECT_EQ(probe.parent_path(), home_.paths().appData());
    EXPECT_TRUE(probe.filename().string().starts_with("engine-probe-"));
    // The file must be gone after the refused check as well as after the accepted one.
    EXPECT_FALSE(fs::exists(probe));
  }
}

TEST_F(EnginesTest, RestartingAWatcherThatHasAUnitAsksTheServiceManager) {
  install("quarry");
  unit("com.quarry.watch", "\"/opt/q/quarry\" \"watch\"");
  // A fake program takes the place of systemctl, so the test records the call and leaves the real
  // service manager alone.
  options_.systemctl = install("systemctl");
  for (bool skip : {true, false}) {
    options_.skipServiceManager = skip;
    manager(queued_).restartWatcher("icloud");
  }
  const auto runs = starts("systemctl");
  // One run for two rounds: the round with skipServiceManager set must not call the service
  // manager even though the unit exists.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"--user", "restart", "com.quarry.watch.service"}));
}

TEST_F(EnginesTest, TheAppsOptions) {
  // Each variable is set alone, then neither, with null meaning unset. Either one is enough to
  // skip the service manager.
  for (const char* skip : {"QUARRY_NO_SYSTEMCTL", "QUARRY_NO_LAUNCHCTL", ""}) {
    testkit::ScopedEnv one("QUARRY_NO_SYSTEMCTL", std::string_view(skip) == "QUARRY_NO_SYSTEMCTL" ? "" : nullptr);
    testkit::ScopedEnv other("QUARRY_NO_LAUNCHCTL", std::string_view(skip) == "QUARRY_NO_LAUNCHCTL" ? "1" : nullptr);
    const auto options = HelperManager::appOptions(home_.paths(), "/opt/halyard/bin/halyard");
    EXPECT_EQ(options.skipServiceManager, *skip != '\0') << skip;
    // The first folder is derived from the program's own path: /opt/halyard/bin/halyard gives
    // /opt/halyard/bin/helpers. The comparison is of vectors, so the order of the folders is
    // checked too.
    EXPECT_EQ(options.helperFolders,
              (std::vector<fs::path>{"/opt/halyard/bin/helpers", "/usr/local/bin", home_.path() / ".local/bin"}));
    EXPECT_EQ(options.mcpPorts.at("quarry"), 8971);
    EXPECT_EQ(options.mcpPorts.at("courier"), 8972);
  }
}

}  // namespace
}  // namespace halyard
