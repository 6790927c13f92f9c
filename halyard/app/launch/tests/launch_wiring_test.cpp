/*
 * Checks the pieces that tie the launch code to its surroundings: the helper options, the backend
 * factory, the stored pairing and the Qt quit signal. Files and stored values live in test homes
 * and time comes from a fake clock, so a test can rewrite the config or step past a time limit
 * between two calls and see whether the same object notices.
 */
#include "halyard/app/launch/launch_wiring.h"

#include <gtest/gtest.h>

#include <QTimer>

#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/fake_helper_control.h"
#include "testkit/halyard/fake_secret_store.h"
#include "testkit/halyard/halyard_home.h"
#include "testkit/halyard/manual_executor.h"
#include "testkit/halyard/pairing_home.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

// This stub and the three after it only fill the backend's services. No turn is run here, so their
// answers do not affect the results.
struct NullActivity final : ModelRequestActivity {
  void begin() override {}
  void end() override {}
};
struct ReadyModel final : ModelControl {
  ModelState state() override { return model_state::Ready{}; }
  void restartIfReady() override {}
};
struct EmptyIndex final : IndexSource {
  IndexStatus fetch(const common::CancelFlag*) override { return {}; }
};
struct NoPlace final : PlaceAccess {
  std::optional<std::string> currentPlace() override { return std::nullopt; }
  PlaceSharing sharing() override { return PlaceSharing::off; }
  AgentResult<std::string> applySetting(AgentSetting, std::string) override { return std::string(); }
};

// courier's ETL loop waits while the model answers: the app's helper options ask the app's own
// InferenceActivity, during a request and for a minute after it.
TEST(LaunchWiringTest, TheHelperOptionsAskTheModelsActivity) {
  testkit::HalyardHome home;
  testkit::FakeClock clock;
  testkit::ManualExecutor main{clock};
  InferenceActivity activity({home.paths(), clock, main});
  const HelperManager::Options options = appHelperOptions(home.paths(), home.path() / "bin/halyard", activity);
  // The app's options must keep the standard helper folders and only add the busy check.
  EXPECT_EQ(options.helperFolders, HelperManager::appOptions(home.paths(), home.path() / "bin/halyard").helperFolders);
  ASSERT_TRUE(options.busyRecently);
  EXPECT_FALSE(options.busyRecently());
  activity.begin();
  EXPECT_TRUE(options.busyRecently());
  activity.end();
  // 59 seconds after the request ended the model still counts as busy; two more make 61, which is
  // past the minute.
  clock.advance(std::chrono::seconds(59));
  EXPECT_TRUE(options.busyRecently());
  clock.advance(std::chrono::seconds(2));
  EXPECT_FALSE(options.busyRecently());
}

TEST(LaunchWiringTest, TheBackendFactoryReadsConfigJsonAtEachCall) {
  testkit::HalyardHome home;
  testkit::FakeSecretStore secrets;
  FixedHardwareProbe hardware({});
  NullActivity activity;
  ReadyModel model;
  EmptyIndex index;
  NoPlace place;
  testkit::FakeHelperControl helpers;
  testkit::FakeClock clock;
  // The factory is made once, before any case has written its config. The results can differ from
  // case to case only if each call reads the file again.
  const BackendFactory make = localBackendFactory(
      home.paths(), secrets, hardware, LocalAgentBackend::Services{home.paths(), activity, model, index, place, helpers, clock});

  struct Case {
    const char* config;
    std::optional<std::string> error;  // nothing: a backend is made
  };
  // The third row has a good inference URL, so it shows that a bad icloud URL alone is enough to
  // fail the build.
  const std::vector<Case> cases{
      {R"({"inferenceURL":"::nope","model":"m"})", "bad inference url: ::nope"},
      {R"({"inferenceURL":"http://127.0.0.1:7659/v1","model":"m"})", std::nullopt},
      {R"({"inferenceURL":"http://127.0.0.1:7659/v1","model":"m","icloud":{"url":"::also"}})", "bad MCP url: ::also"},
  };
  for (const auto& c : cases) {
    home.write(".local/share/vellmar/config.json", c.config);
    const auto made = make();
    if (c.error) {
      ASSERT_FALSE(made.ok()) << c.config;
      EXPECT_EQ(made.error().description(), *c.error);
      // chooseBackend() turns the failure into a backend that gives the same text as its
      // availability, so the reason is not lost.
      const auto chosen = chooseBackend(make);
      EXPECT_EQ(chosen->availability(common::CancelFlag()), *c.error);
    } else {
      EXPECT_TRUE(made.ok()) << c.config;
    }
  }
}

TEST(LaunchWiringTest, APhoneCountsAsPairedWhileTheStoredPairingReads) {
  testkit::PairingHome home;
  StoredPairing paired(home.store);
  EXPECT_FALSE(paired.isPaired());
  home.pair("Ann's iPhone");
  EXPECT_TRUE(paired.isPaired());
  // Overwrites the stored pairing with bytes that do not parse: an unreadable pairing counts as
  // none, and the same StoredPairing object sees each change.
  home.defaults.setBytes("homestead.pairedDevice", "not json");
  EXPECT_FALSE(paired.isPaired());
  home.store.clear();
  EXPECT_FALSE(paired.isPaired());
}

TEST(LaunchWiringTest, QuitRunsTheRegisteredCalls) {
  // QCoreApplication keeps a reference to argc and uses argv for as long as it lives, so both are
  // locals declared before it. The name is an array because argv needs writable chars.
  int argc = 1;
  char name[] = "launch-wiring-test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  int stops = 0;
  onAboutToQuit([&] { ++stops; });
  // A quit() called before exec() would have no effect; the zero timer fires once the loop is
  // running.
  QTimer::singleShot(0, [] { QCoreApplication::quit(); });
  QCoreApplication::exec();
  EXPECT_EQ(stops, 1);
}

}  // namespace
}  // namespace halyard
