/*
 * Tests the sources tab against a real settings store working on a temporary home. Changes go
 * through the store or the helpers in the sources namespace, and the checks look at the resulting
 * layout, at the files written to disk and at the helper restarts the fixture records. Both the
 * value in memory and the written configuration matter, since other programs read the latter.
 */
#include "halyard/onboarding/settings/sources_model.h"

#include <gtest/gtest.h>

#include "common/read_file.h"
#include "halyard/base/settings/app_files.h"
#include "sources_fixture.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;

class SourcesModelTest : public ::testing::Test, protected SourcesFixture {
 protected:
  // Sets up the home before a test first uses the store: a document root, two folders inside it
  // that can be excluded, and a configuration with an empty exclusion list.
  SourcesModelTest() {
    home_.write(".local/share/vellmar/config.json",
                R"({"inferenceURL":"http://127.0.0.1:7659/v1","model":"quick","documentRoot":"~/Documents"})");
    fs::create_directories(home_.path() / "Documents/Taxes");
    fs::create_directories(home_.path() / "Documents/Old");
    home_.write(quarryConfigRelative(), "[source]\nroot = \"~/Documents\"\nexclude_globs = []\n\n[index]\n");
  }
  // The fixture's write() takes paths relative to the home, while paths() gives absolute ones.
  std::string quarryConfigRelative() const {
    return fs::relative(home_.paths().quarryConfig, home_.path()).string();
  }
  std::string quarryConfig() const { return *common::read_whole_file(home_.paths().quarryConfig); }
  std::string root() const { return (home_.path() / "Documents").string(); }
};

// The error reflects the last add that counted. An accepted folder clears an earlier refusal, but
// adding a folder already listed neither adds a second entry nor clears the message, as the last
// case shows.
TEST_F(SourcesModelTest, AddingFoldersRefusesOutsideTheRootAndKeepsTheLine) {
  const std::string refusal = "Choose a folder inside Documents — only indexed folders can be excluded.";
  struct Case {
    const char* name;
    std::vector<std::string> folders;  // relative to the home
    std::vector<std::string> exclusions;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"the root itself", {"Documents"}, {}, refusal},
      {"outside the root", {"Elsewhere"}, {}, refusal},
      {"refused then accepted", {"Elsewhere", "Documents/Taxes"}, {"Taxes/**"}, std::nullopt},
      {"accepted then refused", {"Documents/Taxes", "Elsewhere"}, {"Taxes/**"}, refusal},
      {"a duplicate keeps the refusal", {"Elsewhere", "Documents/Taxes", "Elsewhere", "Documents/Taxes"},
       {"Taxes/**"}, refusal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Dropping the store and rewriting its file keeps exclusions and errors of one case out of the
    // next.
    store_.reset();
    home_.write(quarryConfigRelative(), "[source]\nroot = \"~/Documents\"\nexclude_globs = []\n");
    for (const auto& folder : c.folders) store().addExclusion(home_.path() / folder);
    EXPECT_EQ(store().exclusions(), c.exclusions);
    EXPECT_EQ(sources::layout(store(), MessagesAccess::unknown).error, c.error);
  }
}

TEST_F(SourcesModelTest, RemovingDropsEveryEqualEntryAndRewritesTheConfig) {
  store().addExclusion(home_.path() / "Documents/Taxes");
  EXPECT_NE(quarryConfig().find(R"(exclude_globs = ["Taxes/**"])"), std::string::npos) << quarryConfig();
  store().setExclusions({"Taxes/**", "notes.md", "Old/**", "Taxes/**", "taxes/**"});
  // This refused add leaves an error behind, which the removal below must not clear.
  store().addExclusion(home_.path() / "Elsewhere");
  const auto error = store().lastError();

  sources::removeExclusion(store(), "Taxes/**");
  EXPECT_EQ(store().exclusions(), (std::vector<std::string>{"notes.md", "Old/**", "taxes/**"}));
  EXPECT_NE(quarryConfig().find(R"(exclude_globs = ["notes.md", "Old/**", "taxes/**"])"), std::string::npos)
      << quarryConfig();
  EXPECT_EQ(store().lastError(), error);

  sources::removeExclusion(store(), "notes.md");
  EXPECT_EQ(store().exclusions(), (std::vector<std::string>{"Old/**", "taxes/**"}));
  // One restart for the accepted add and one for each of the two removals; setting the list
  // directly and the refused add cause none.
  EXPECT_EQ(helpers_.restarts.size(), 3u);
}

// The glob goes only when it ends the entry, so one in the middle and a single star stay. An entry
// that is nothing but the glob becomes empty.
TEST_F(SourcesModelTest, DisplayTextDropsOnlyTheTrailingGlob) {
  const std::pair<const char*, const char*> cases[] = {
      {"Taxes/**", "Taxes"},          {"Work/2024 Receipts/**", "Work/2024 Receipts"},
      {"notes.md", "notes.md"},       {"a/**/b", "a/**/b"},
      {"/**", ""},                    {"Taxes/*", "Taxes/*"},
  };
  for (const auto& [entry, shown] : cases) EXPECT_EQ(sources::displayText(entry), shown) << entry;
}

// The first five expected values are the exclusion block, the empty-list text, the access panel,
// the attachments switch and the lookback picker. A setting left on under a disabled parent must
// not show: with messages off, the picker stays hidden although attachments are on, and blocked
// access brings up no panel.
TEST_F(SourcesModelTest, WhichBlocksShow) {
  struct Case {
    const char* name;
    bool documents, messages, attachments;
    std::vector<std::string> exclusions;
    MessagesAccess access;
    sources::Layout expected;
  };
  using sources::kMessagesFooter;
  using sources::kMessagesFooterGranted;
  const Case cases[] = {
      {"documents off hide the whole block", false, true, false, {"Taxes/**"}, MessagesAccess::unknown,
       {false, false, false, true, false, kMessagesFooter, {}}},
      {"an empty list says everything is indexed", true, true, false, {}, MessagesAccess::unknown,
       {true, true, false, true, false, kMessagesFooter, {}}},
      {"a listed folder replaces the empty text", true, true, false, {"Taxes/**"}, MessagesAccess::unknown,
       {true, false, false, true, false, kMessagesFooter, {}}},
      {"blocked access shows the panel", true, true, true, {}, MessagesAccess::blocked,
       {true, true, true, true, true, kMessagesFooter, {}}},
      {"granted access changes the footer", true, true, true, {}, MessagesAccess::granted,
       {true, true, false, true, true, kMessagesFooterGranted, {}}},
      {"messages off hide the panel and attachments", true, false, true, {}, MessagesAccess::blocked,
       {true, true, false, false, false, kMessagesFooter, {}}},
      {"messages off keep the plain footer when granted", true, false, false, {}, MessagesAccess::granted,
       {true, true, false, false, false, kMessagesFooter, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppSettings settings;
    settings.icloudEnabled = c.documents;
    settings.imessageEnabled = c.messages;
    settings.attachmentsEnabled = c.attachments;
    store().setSettings(settings);
    store().setExclusions(c.exclusions);
    EXPECT_EQ(sources::layout(store(), c.access), c.expected);
  }
}

TEST_F(SourcesModelTest, LookbackOptionsStoreTheirDays) {
  helpers_.binaries["imessage"] = home_.path() / "bin/courier";
  store().setAttachmentsEnabled(true);
  // Asserted because the lookback checks below assume that attachments could be switched on.
  ASSERT_TRUE(store().settings().attachmentsEnabled);
  int changes = 0;
  QObject::connect(&store(), &SettingsStore::changed, [&] { ++changes; });
  // Taken after the switch was turned on, so only posts caused by choosing a lookback would count.
  const int postedBefore = posted_;
  for (const auto& option : sources::kLookbackOptions) {
    SCOPED_TRACE(std::string(option.text));
    // Each choice must arrive in three places: the store, the saved application settings and the
    // attachment configuration on disk.
    sources::chooseLookback(store(), home_.paths(), option.days);
    EXPECT_EQ(store().settings().attachmentLookbackDays, option.days);
    EXPECT_EQ(AppSettings::load(home_.paths()).attachmentLookbackDays, option.days);
    const auto courier = *common::read_whole_file(home_.paths().courierConfig());
    EXPECT_NE(courier.find("lookback_days = " + std::to_string(option.days)), std::string::npos) << courier;
    // option is a reference into the array, so subtracting the start of the array gives its index.
    EXPECT_EQ(sources::lookbackIndex(option.days), &option - sources::kLookbackOptions.data());
  }
  EXPECT_GE(changes, 4);
  EXPECT_EQ(posted_, postedBefore);
  // A number of days that no option offers has no index, and is not rounded to a near one.
  EXPECT_EQ(sources::lookbackIndex(30), std::nullopt);
}

TEST_F(SourcesModelTest, AnAttachmentsSwitchTheStoreRefusesStaysOff) {
  // The helper turns down whatever it is asked to accept, so the store has to leave the switch off
  // and report why. The layout then hides the picker even though messages access is granted.
  helpers_.accepts = [](std::string_view) { return false; };
  helpers_.binaries["imessage"] = home_.path() / "bin/courier";
  store().setAttachmentsEnabled(true);
  EXPECT_FALSE(store().settings().attachmentsEnabled);
  const auto shown = sources::layout(store(), MessagesAccess::granted);
  EXPECT_FALSE(shown.lookbackPicker);
  EXPECT_EQ(shown.error, std::string(SettingsStore::kTooOldForAttachments));
}

}  // namespace
}  // namespace halyard
