/*
 * Drives the settings store against a throwaway home folder, a fake helper manager and an executor
 * that runs tasks only when told to. Tests write the files first, then let store() build the
 * store, and compare replies, signals, engine calls and the exact text of the engines' config
 * files. Running the executor by hand separates what happens inside a setter from what is left for
 * later. The exclusion tests also compile the resulting globs with quarry's own matcher, to show
 * that they hit the chosen folder and not its neighbour.
 */
#include "halyard/base/settings/settings_store.h"

#include <gtest/gtest.h>

#include <memory>

#include "halyard/base/catalog/model_catalog.h"
#include "halyard/base/engine_config/engine_toml.h"
#include "halyard/base/settings/settings_control.h"
#include "quarry/scan/excludes.h"
#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/fake_helper_control.h"
#include "testkit/halyard/fake_secret_store.h"
#include "testkit/halyard/halyard_home.h"
#include "testkit/halyard/manual_executor.h"

namespace halyard {
namespace {

// Both config paths are relative to the test's home folder.
const std::string kCourier = ".local/share/courier/config.toml";
const std::string kQuarry = ".local/share/quarry/config.toml";

class SettingsStoreTest : public ::testing::Test {
 protected:
  SettingsStoreTest()
      : hardware_({MachineFacts::System::linux, MachineFacts::Processor::x86_64, false, 32 * ModelCatalog::GiB}),
        main_(clock_) {
    // Counts the posts on the bus, which are separate from the store's own changed() signal.
    changes_ = bus_.subscribe(std::string(notifications::settingsChanged), [this](const QVariantMap&) { ++posted_; });
  }

  SettingsStore& store() {
    // Built on first use because the constructor reads the settings and quarry's config; files a
    // test writes beforehand are therefore seen. Resetting store_ makes the next call read them
    // again. No message engine check is passed, so message indexing keeps its normal default.
    if (!store_) store_ = std::make_unique<SettingsStore>(SettingsStore::Services{home_.paths(), secrets_, hardware_, helpers_, bus_, main_});
    return *store_;
  }

  // courier accepts lookback_days, and caption_endpoint when `captions`.
  void installCourier(bool captions) {
    // Until this entry exists there is no courier program, and every support probe answers no.
    helpers_.binaries["imessage"] = "/opt/courier/bin/courier";
    helpers_.accepts = [captions](std::string_view text) {
      return text.find("caption_endpoint") == std::string_view::npos || captions;
    };
  }

  void writeConfig(const std::string& json) { home_.write(".local/share/vellmar/config.json", json); }
  std::string courierText() const { return testkit::read_file(home_.path() / kCourier); }

  testkit::HalyardHome home_;
  testkit::FakeSecretStore secrets_;
  FixedHardwareProbe hardware_;
  testkit::FakeHelperControl helpers_;
  EventBus bus_;
  testkit::FakeClock clock_;
  // Built from clock_, which therefore has to be declared before it.
  testkit::ManualExecutor main_;
  EventBus::Subscription changes_;
  int posted_ = 0;
  // Declared last so that it is destroyed first, while the bus, helpers and executor it refers to
  // are still alive.
  std::unique_ptr<SettingsStore> store_;
};

TEST_F(SettingsStoreTest, ApplyRepliesAndReachesTheHelperManager) {
  struct Case {
    const char* name;
    AgentSetting setting;
    const char* value;
    std::optional<std::string> reply;  // nothing: refused with `refusal`
    std::string refusal;
    std::vector<std::pair<std::string, bool>> switches;  // setEngine calls
    int postedAtOnce;   // "SettingsStore.changed" before the helper manager finishes
    int postedAfter;    // ... and after
  };
  // Each case starts from the defaults, where documents, messages and web search are on and
  // attachments are off. An unchanged value makes no post, and neither does a refusal. Web search
  // posts at once because no helper is involved.
  const Case cases[] = {
      {"documents already on", AgentSetting::documents, "on", "Document indexing was already on.", "", {}, 0, 0},
      {"documents off", AgentSetting::documents, "off", "Document indexing is now off.", "", {{"icloud", false}}, 0, 1},
      {"messages already on", AgentSetting::messages, "on", "Message indexing was already on.", "", {}, 0, 0},
      {"anything but on is off", AgentSetting::messages, "nope", "Message indexing is now nope.", "",
       {{"imessage", false}}, 0, 1},
      {"web search off", AgentSetting::webSearch, "off", "Web search is now off.", "", {}, 1, 1},
      {"web search already on", AgentSetting::webSearch, "on", "Web search was already on.", "", {}, 0, 0},
      {"attachments already off", AgentSetting::messageAttachments, "off", "Attachment indexing was already off.", "",
       {}, 0, 0},
      {"attachments without courier", AgentSetting::messageAttachments, "on", std::nullopt,
       std::string(SettingsStore::kTooOldForAttachments), {}, 0, 0},
      {"home area", AgentSetting::homeArea, "Leith", std::nullopt, "home area is a per-device setting", {}, 0, 0},
      {"location", AgentSetting::location, "off", std::nullopt, "location sharing is a per-device setting", {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_.reset();
    // Without this, the choice saved by the previous case would be loaded and "already on" could
    // turn out wrong.
    std::filesystem::remove(home_.paths().settingsFile());
    helpers_.engineSwitches.clear();
    posted_ = 0;

    auto result = store().apply(c.setting, c.value);
    if (c.reply) {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(*result, *c.reply);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), AgentError::service(c.refusal));
    }
    EXPECT_TRUE(helpers_.engineSwitches.empty());  // asked only after apply returned
    EXPECT_EQ(posted_, c.postedAtOnce);
    // Runs the posted task, which calls setEngine. The bus post waits one step longer, for the
    // helper's completion in finishSetEngine.
    main_.runPending();
    EXPECT_EQ(helpers_.engineSwitches, c.switches);
    helpers_.finishSetEngine();
    EXPECT_EQ(posted_, c.postedAfter);
    // The file and the store must agree even where nothing was saved, since a missing file loads
    // as the defaults.
    EXPECT_EQ(AppSettings::load(home_.paths()), store().settings());
  }
}

// The engine check matters only when no settings file exists. A saved true stays on without an
// engine, and a saved false stays off with one.
TEST_F(SettingsStoreTest, WithoutAMessageEngineMessageIndexingStartsOffUnlessChosen) {
  const struct {
    const char* name;
    bool engine;
    std::optional<bool> saved;  // settings.json's imessageEnabled; none: no file
    bool on;
  } cases[] = {
      {"engine, no file", true, std::nullopt, true},
      {"no engine, no file", false, std::nullopt, false},
      {"no engine, chosen on", false, true, true},
      {"engine, chosen off", true, false, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(home_.paths().settingsFile());
    if (c.saved) {
      AppSettings settings;
      settings.imessageEnabled = *c.saved;
      settings.save(home_.paths());
    }
    // Built directly instead of through store(), because the last service, the engine check,
    // differs from case to case.
    SettingsStore made(SettingsStore::Services{home_.paths(), secrets_, hardware_, helpers_, bus_, main_,
                                               [engine = c.engine] { return engine; }});
    EXPECT_EQ(made.settings().imessageEnabled, c.on) << c.name;
  }
}

TEST_F(SettingsStoreTest, MessagesOnMentionsTheFirstScan) {
  // Message indexing is on by default, so it has to be saved as off before switching it on counts
  // as a change.
  AppSettings settings;
  settings.imessageEnabled = false;
  settings.save(home_.paths());
  EXPECT_EQ(*store().apply(AgentSetting::messages, "on"), "Message indexing is now on. The first scan takes a while.");
  EXPECT_TRUE(AppSettings::load(home_.paths()).imessageEnabled);
}

TEST_F(SettingsStoreTest, TheInstalledHandlerAnswersOnTheMainThread) {
  installSettingsHandler(store(), main_);
  auto handler = SettingsControl::handler();
  ASSERT_TRUE(handler.has_value());
  std::optional<AgentResult<std::string>> reply;
  (*handler)(AgentSetting::webSearch, "off", [&](AgentResult<std::string> result) { reply = std::move(result); });
  // The handler only queues the work; the reply arrives when the executor runs.
  EXPECT_FALSE(reply.has_value());
  main_.runPending();
  ASSERT_TRUE(reply.has_value() && reply->ok());
  EXPECT_EQ(**reply, "Web search is now off.");
  // The handler is reached through a static call and refers to this test's store, so it is removed
  // before the store goes away.
  SettingsControl::installHandler({});
}

TEST_F(SettingsStoreTest, AttachmentKeysFollowWhatCourierAccepts) {
  writeConfig(R"({"inferenceURL":"http://127.0.0.1:7659/v1","model":"gemma \"qat\"","documentRoot":"~/Documents"})");
  // The old lookback and model show which keys later writes replace and which they leave alone.
  home_.write(kCourier, "[attachments]\nlookback_days = 10\ncaption_model = \"old\"\n");

  // No courier program: refused, nothing written; the views hear of the refusal.
  int changed = 0;
  QObject::connect(&store(), &SettingsStore::changed, [&] { ++changed; });
  store().setAttachmentsEnabled(true);
  // The single signal comes from setLastError; no setting was changed or saved.
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(store().lastError(), std::string(SettingsStore::kTooOldForAttachments));
  EXPECT_FALSE(store().settings().attachmentsEnabled);
  EXPECT_EQ(courierText(), "[attachments]\nlookback_days = 10\ncaption_model = \"old\"\n");

  // Lookback accepted, captions not.
  installCourier(false);
  store().setAttachmentsEnabled(true);
  EXPECT_EQ(store().lastError(), std::nullopt);
  EXPECT_TRUE(AppSettings::load(home_.paths()).attachmentsEnabled);
  // Lookback changes in place from 10 to the default 365, and [privacy] is added at the end. The
  // old caption_model stays because courier did not accept the caption probe.
  EXPECT_EQ(courierText(),
            "[attachments]\nlookback_days = 365\ncaption_model = \"old\"\n\n[privacy]\nindex_attachment_contents = true");

  // Both accepted: the caption keys follow config.json, as TOML strings.
  installCourier(true);
  // Called directly, since attachments are already on and only courier's abilities have changed.
  store().writeAttachmentConfig();
  EXPECT_EQ(courierText(),
            "[attachments]\ncaption_endpoint = \"http://127.0.0.1:7659/v1\"\nlookback_days = 365\ncaption_model = "
            "\"gemma \\\"qat\\\"\"\n\n[privacy]\nindex_attachment_contents = true");
  // The caption probe is the last text checked, and it is the fixed sample rather than the real
  // endpoint.
  EXPECT_EQ(helpers_.validated.back(), "[attachments]\ncaption_endpoint = \"http://x\"\n");

  // Turning off leaves [attachments] as it is.
  const std::string before = courierText();
  store().setAttachmentsEnabled(false);
  // The file ends in "true" with no newline, so cutting four characters and adding "false" gives
  // the expected text.
  EXPECT_EQ(courierText(), before.substr(0, before.size() - 4) + "false");
  // Attachment changes reach views through changed() alone and post nothing on the bus, on success
  // or refusal.
  EXPECT_EQ(posted_, 0);
}

TEST_F(SettingsStoreTest, WithAttachmentsOnTheStoreRewritesCourierAtCreation) {
  AppSettings settings;
  settings.attachmentsEnabled = true;
  settings.attachmentLookbackDays = 30;
  settings.save(home_.paths());
  installCourier(false);
  // Building the store is the whole action: its constructor sees attachments on and writes
  // courier's config. The flag is written first, so [privacy] precedes [attachments] in the new
  // file.
  store();
  EXPECT_EQ(courierText(), "[privacy]\nindex_attachment_contents = true\n\n[attachments]\nlookback_days = 30");
}

TEST_F(SettingsStoreTest, ExclusionsAreReadWholeAndWrittenBack) {
  home_.write(kQuarry,
              "[source]\nroot = \"~/Documents\"\nexclude_globs = [\n  \"Archive/**\",\n  \"Agent Instructions.md\",\n]\n");
  // The app's own instructions file is no folder the user left out: not listed, but kept.
  EXPECT_EQ(store().exclusions(), (std::vector<std::string>{"Archive/**"}));
  // Empties the list in memory only; the file changes with writeExclusions, which adds the
  // instructions file back. That is why one entry remains below.
  store().setExclusions({});
  store().writeExclusions();
  EXPECT_EQ(EngineTOML::stringArray(home_.path() / kQuarry, "source", "exclude_globs"),
            (std::vector<std::string>{"Agent Instructions.md"}));
  EXPECT_EQ(helpers_.restarts, std::vector<std::string>{"icloud"});
}

TEST_F(SettingsStoreTest, AddExclusionExcludesExactlyThatFolder) {
  writeConfig(R"({"inferenceURL":"u","model":"m","documentRoot":"~/Documents"})");
  const auto root = home_.path() / "Documents";
  const std::string outside = "Choose a folder inside Documents — only indexed folders can be excluded.";
  struct Case {
    const char* name;
    std::filesystem::path folder;
    std::optional<std::string> glob;  // nothing: refused with `error`
    std::string error;
    const char* inside;      // a file the glob must exclude
    const char* sibling;     // a file it must not
  };
  // Dots are resolved before the comparison, so "./Work/../Taxes/" gives the same glob as "Taxes",
  // and "../Desktop" is refused although its text begins with the root. In the glob case brackets,
  // braces, star, question mark and backslash are each escaped, while the comma and spaces are
  // not.
  const Case cases[] = {
      {"plain", root / "Taxes", "Taxes/**", "", "Taxes/2024.pdf", "Taxes2/a.pdf"},
      {"dots", root / "./Work/../Taxes/", "Taxes/**", "", "Taxes/x/y.pdf", "Tax/x.pdf"},
      {"glob characters", root / "Tax [2023] {a,b} *?\\", "Tax \\[2023\\] \\{a,b\\} \\*\\?\\\\/**", "",
       "Tax [2023] {a,b} *?\\/return.pdf", "Tax 2/return.pdf"},
      {"the root itself", root, std::nullopt, outside, "", ""},
      {"outside", home_.path() / "Desktop", std::nullopt, outside, "", ""},
      {"a sibling sharing the prefix", home_.path() / "Documents2/x", std::nullopt, outside, "", ""},
      {"up and out", root / "../Desktop", std::nullopt, outside, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the exclusions on disk before the next store reads them, so that no case inherits a
    // glob.
    std::filesystem::remove(home_.path() / kQuarry);
    store_.reset();
    helpers_.restarts.clear();
    store().addExclusion(c.folder);
    if (!c.glob) {
      EXPECT_EQ(store().lastError(), c.error);
      // A refusal must not even create quarry's config, and the watcher is left running.
      EXPECT_FALSE(std::filesystem::exists(home_.path() / kQuarry));
      EXPECT_TRUE(helpers_.restarts.empty());
      continue;
    }
    EXPECT_EQ(store().lastError(), std::nullopt);
    EXPECT_EQ(store().exclusions(), std::vector<std::string>{*c.glob});
    EXPECT_EQ(EngineTOML::stringArray(home_.path() / kQuarry, "source", "exclude_globs"), std::vector<std::string>{*c.glob});
    EXPECT_EQ(helpers_.restarts, std::vector<std::string>{"icloud"});
    // Uses the real matcher, so an escaping mistake shows up as a wrong match and not only as
    // different text.
    auto excludes = quarry::Excludes::compile(store().exclusions());
    ASSERT_TRUE(excludes.ok()) << excludes.error().display();
    EXPECT_TRUE(excludes->matches(c.inside));
    EXPECT_FALSE(excludes->matches(c.sibling));

    store().addExclusion(c.folder);  // a second time changes nothing
    EXPECT_EQ(store().exclusions().size(), 1u);
    EXPECT_EQ(helpers_.restarts.size(), 1u);
  }
}

TEST_F(SettingsStoreTest, AddExclusionWithoutARootOrSourceSection) {
  home_.write(kQuarry, "[llm]\nmodel = \"m\"\n");
  // There is no app config yet and the default has no document root, so a folder cannot be made
  // relative to anything.
  store().addExclusion(home_.path() / "Documents/Taxes");
  EXPECT_EQ(store().lastError(), std::string(SettingsStore::kNoRootYet));
  EXPECT_EQ(testkit::read_file(home_.path() / kQuarry), "[llm]\nmodel = \"m\"\n");

  writeConfig(R"({"inferenceURL":"u","model":"m","documentRoot":"~/Documents"})");
  // The same store object now succeeds, because the document root is read again on every call. The
  // earlier error is cleared too.
  store().addExclusion(home_.path() / "Documents/Taxes");
  EXPECT_EQ(store().lastError(), std::nullopt);
  // The missing [source] section is added after [llm], whose content stays untouched.
  EXPECT_EQ(testkit::read_file(home_.path() / kQuarry), "[llm]\nmodel = \"m\"\n\n[source]\nexclude_globs = [\"Taxes/**\"]");
}

}  // namespace
}  // namespace halyard
