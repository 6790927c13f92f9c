/*
 * Runs the built-in tools against a test home folder and fakes, and checks replies, refusals and
 * side effects together. The fixture's run sends a call to BuiltinTools; reply and refusal wrap it
 * with the outcome they expect. Callbacks given to the tools log searches, reindexed paths and
 * context drops, while created files and pending settings gather in record_. These logs span all
 * the calls within one test, so later expectations depend on earlier calls.
 */
#include <gtest/gtest.h>

#include "common/read_file.h"
#include "halyard/agent/tools/builtin_tools.h"
#include "halyard/base/settings/settings_control.h"
#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/fake_helper_control.h"
#include "testkit/halyard/halyard_home.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Plays the place of this machine: a test sets place, where nothing means unknown, and applied
// logs every change that gets this far.
struct FakePlace final : PlaceAccess {
  std::optional<std::string> place;
  std::vector<std::pair<AgentSetting, std::string>> applied;
  std::optional<std::string> currentPlace() override { return place; }
  PlaceSharing sharing() override { return PlaceSharing::home; }
  AgentResult<std::string> applySetting(AgentSetting setting, std::string value) override {
    applied.emplace_back(setting, value);
    // The value comes back in the reply, so a test can read how it was normalised on the way.
    return "applied " + value;
  }
};

class BuiltinToolsTest : public ::testing::Test {
 protected:
  BuiltinToolsTest()
      : config_{"http://127.0.0.1:7659/v1", "m", std::nullopt, std::nullopt, "~/Documents"},
        tools_({home_.paths(), config_, helpers_, clock_, place_,
                [this](std::string_view query) -> AgentResult<WebSearch::Answer> {
                  // Logs the query as the search receives it, after any place has been put in.
                  searched_.emplace_back(query);
                  return WebSearch::Answer{"results for " + std::string(query),
                                           {{"Opening hours", "https://www.example.org/hours", "", "page text"},
                                            {"Menu", "https://example.net/menu", "", std::nullopt},
                                            {"Blank", "https://example.com/", "", ""}}};
                },
                [this](const std::string& path) { reindexed_.push_back(path); }, [this] { ++contextDrops_; }}) {}

  // The installed handler outlives the fixture, and the one used below captures a test's locals by
  // reference, so it has to go before the next test.
  void TearDown() override { SettingsControl::installHandler(nullptr); }

  CallResult<McpToolResult> run(std::string_view name, const Json& arguments,
                                const std::optional<Asker>& asker = std::nullopt) {
    return tools_.run(name, arguments, asker, record_);
  }
  std::string reply(std::string_view name, const Json& arguments, const std::optional<Asker>& asker = std::nullopt) {
    auto result = run(name, arguments, asker);
    // The part after << is evaluated only if the expectation fails, so error() isn't asked of a
    // good result. refusal relies on the same for the text.
    EXPECT_TRUE(result.ok()) << result.error().message;
    return result.ok() ? result->text : "";
  }
  std::string refusal(std::string_view name, const Json& arguments, const std::optional<Asker>& asker = std::nullopt) {
    auto result = run(name, arguments, asker);
    EXPECT_FALSE(result.ok()) << result->text;
    return result.ok() ? "" : result.error().message;
  }
  fs::path notes() const { return home_.path() / "Documents/Bramble Notes"; }

  testkit::HalyardHome home_;
  AppConfig config_;
  testkit::FakeHelperControl helpers_;
  testkit::FakeClock clock_;
  FakePlace place_;
  std::vector<std::string> searched_;
  std::vector<std::string> reindexed_;
  int contextDrops_ = 0;
  TurnRecord record_;
  // Declared last because members are built in declaration order and the constructor hands it the
  // home, config and fakes above.
  BuiltinTools tools_;
};

TEST_F(BuiltinToolsTest, SaveNoteWritesTheNoteAndCitesItsTwin) {
  fs::create_directories(home_.path() / "Documents");
  // The ':' and the '/' each become '-' in the file name, so "Shopping: week/1" gives "Shopping-
  // week-1".
  EXPECT_EQ(reply("save_note", {{"title", "Shopping: week/1"}, {"content", "- eggs\n"}}),
            "Saved note to Bramble Notes/Shopping- week-1.md.");
  // Ends the test if the count is wrong, since the next line indexes the list.
  ASSERT_EQ(record_.createdFiles.size(), 1u);
  // The title and the full path point to the .rtf twin, while the relative path and the reindexing
  // name the .md file.
  EXPECT_EQ(record_.createdFiles[0], (Citation{"Shopping- week-1.rtf", "Bramble Notes/Shopping- week-1.md",
                                               (notes() / "Shopping- week-1.rtf").string(), "saved just now", std::nullopt}));
  EXPECT_EQ(reindexed_, std::vector<std::string>{"Bramble Notes/Shopping- week-1.md"});
  EXPECT_EQ(common::read_whole_file(notes() / "Shopping- week-1.md").value(), "- eggs\n");

  // Saving never replaces a note here: the same title again is refused with a pointer to
  // revise_note.
  EXPECT_TRUE(refusal("save_note", {{"title", "Shopping: week/1"}, {"content", "x"}})
                  .starts_with("There is already a note called \"Shopping- week-1\". To add to it, call revise_note"));
  // Missing fields, blank content and a title that isn't text all draw one refusal. An empty title
  // is different: the call below succeeds and the note is named Note.
  for (const Json& bad : {Json::object(), Json{{"title", "t"}, {"content", " \n\t"}}, Json{{"title", 3}, {"content", "x"}},
                          Json{{"title", "t"}}})
    EXPECT_EQ(refusal("save_note", bad), "save_note needs a title and non-empty content") << bad.dump();
  EXPECT_EQ(reply("save_note", {{"title", ""}, {"content", "x"}}), "Saved note to Bramble Notes/Note.md.");
}

TEST_F(BuiltinToolsTest, ReviseNoteAppendsUpdatesAndDeletes) {
  fs::create_directories(home_.path() / "Documents");
  reply("save_note", {{"title", "Recipes"}, {"content", "Soup"}});
  // The action is read without regard to case.
  EXPECT_EQ(reply("revise_note", {{"name", "Recipes"}, {"action", "APPEND"}, {"content", "Bread"}}), "Added to Recipes.rtf.");
  // The appended text follows after two blank lines, and the file ends in a newline.
  EXPECT_EQ(common::read_whole_file(notes() / "Recipes.md").value(), "Soup\n\n\nBread\n");
  // Without an action the call is an update, which replaces the whole body.
  EXPECT_EQ(reply("revise_note", {{"name", "Recipes"}, {"content", "Only cake"}}), "Updated Recipes.rtf.");
  EXPECT_EQ(common::read_whole_file(notes() / "Recipes.md").value(), "Only cake\n");
  // The save, the append and the update each add an entry, so one note has three.
  ASSERT_EQ(record_.createdFiles.size(), 3u);
  EXPECT_EQ(record_.createdFiles[1].detail, "added to just now");
  EXPECT_EQ(record_.createdFiles[2].detail, "updated just now");

  EXPECT_EQ(refusal("revise_note", {{"name", "Recipes"}, {"action", "rename"}}),
            "revise_note action must be \"append\", \"update\" or \"delete\"");
  // The missing action counts as update here too, so the refusal names an action the caller never
  // gave.
  EXPECT_EQ(refusal("revise_note", {{"name", "Recipes"}}), "revise_note with action=update needs content");
  EXPECT_EQ(refusal("revise_note", {{"name", "Recipes"}, {"action", "append"}, {"content", "  "}}),
            "revise_note with action=append needs content");
  EXPECT_EQ(refusal("revise_note", {{"action", "delete"}}), "revise_note needs the note's name");
  EXPECT_TRUE(refusal("revise_note", {{"name", "Nothing"}, {"action", "delete"}}).starts_with("There is no note called"));

  // "recipes" finds the note saved as "Recipes". Deleting it also takes its three entries out of
  // the record, so nothing there cites a file that is gone.
  EXPECT_EQ(reply("revise_note", {{"name", "recipes"}, {"action", "delete"}}), "Deleted Recipes.rtf.");
  EXPECT_TRUE(record_.createdFiles.empty());
  EXPECT_FALSE(fs::exists(notes() / "Recipes.rtf"));
  EXPECT_EQ(reindexed_.back(), "Bramble Notes/Recipes.md");
}

TEST_F(BuiltinToolsTest, RememberRecordsTheFactAndDropsTheContext) {
  fs::create_directories(home_.path() / "Documents");
  EXPECT_EQ(reply("remember", {{"fact", "Call me Sam."}}), "Recorded in Agent Instructions.md: Call me Sam.");
  // A new fact changes the instructions, so the context is dropped once. The refused call below
  // wrote nothing and has to leave the count at 1.
  EXPECT_EQ(contextDrops_, 1);
  EXPECT_NE(common::read_whole_file(home_.path() / "Documents/Agent Instructions.md").value().find("Call me Sam."),
            std::string::npos);
  EXPECT_EQ(refusal("remember", {{"fact", 7}}), "remember needs a fact");
  EXPECT_EQ(contextDrops_, 1);
}

TEST_F(BuiltinToolsTest, UpdateSettingNormalisesAndRoutesEachSetting) {
  // No handler is installed yet, so a setting that has nothing to do with place can't be changed.
  EXPECT_EQ(refusal("update_setting", {{"setting", "web_search"}, {"value", "on"}}), "settings can't be changed from here");
  std::vector<std::pair<AgentSetting, std::string>> handled;
  SettingsControl::installHandler([&](AgentSetting setting, std::string value, SettingsControl::Reply done) {
    handled.emplace_back(setting, value);
    done(std::string("Web search is now on."));
  });
  // The true is what sends a location change back to the asking phone, as the later call with
  // "typed" shows.
  const Asker phone{std::string("Malmö"), true};
  // " Web_Search\t" is trimmed and lowered, and "yes" becomes "on". This setting goes to the
  // handler even when a phone asks.
  EXPECT_EQ(reply("update_setting", {{"setting", " Web_Search\t"}, {"value", "yes"}}, phone), "Web search is now on.");
  EXPECT_EQ(handled, (std::vector<std::pair<AgentSetting, std::string>>{{AgentSetting::webSearch, "on"}}));

  // Without an asker the change goes to place_, and "GPS" arrives there as "device".
  EXPECT_EQ(reply("update_setting", {{"setting", "location"}, {"value", "GPS"}}), "applied device");
  // The blanks around the area are passed on as given; trimming them is left to applyPlaceSetting.
  EXPECT_EQ(reply("update_setting", {{"setting", "home_area"}, {"value", " Lund "}}, Asker{std::nullopt, false}),
            "applied  Lund ");
  EXPECT_EQ(place_.applied.size(), 2u);
  EXPECT_TRUE(record_.pendingDeviceSettings.empty());

  // A location change from the phone is not applied here. It waits in pendingDeviceSettings, and
  // the reply says that it is still to happen.
  EXPECT_EQ(reply("update_setting", {{"setting", "location"}, {"value", "typed"}}, phone),
            "Asked the phone that sent this question to set location sharing to typed. It applies on that device. If it "
            "needs a system permission, a prompt will appear there and has to be answered before it works. Tell the user "
            "this plainly rather than promising it is already done.");
  // Still the two changes from before, so the phone's request didn't touch this machine's place.
  EXPECT_EQ(place_.applied.size(), 2u);
  EXPECT_EQ(record_.pendingDeviceSettings, (std::vector<SettingChange>{{"location", "typed"}}));

  struct Refusal {
    Json arguments;
    std::string text;
  };
  const std::string unknown =
      "unknown setting; the choices are web_search, location, home_area, location_precision, documents, messages, "
      "message_attachments";
  // The setting is looked at before the value: without a setting the answer lists the settings,
  // and with a setting but no value it lists that setting's choices.
  for (const Refusal& r : std::vector<Refusal>{
           {{{"setting", "volume"}, {"value", "on"}}, unknown},
           {{{"value", "on"}}, unknown},
           {{{"setting", "documents"}, {"value", "maybe"}}, "documents must be one of: on, off"},
           {{{"setting", "location"}}, "location must be one of: off, typed, device"},
           {{{"setting", "location_precision"}, {"value", "street"}}, "location_precision must be one of: neighbourhood, city"},
       })
    EXPECT_EQ(refusal("update_setting", r.arguments), r.text) << r.arguments.dump();
}

TEST_F(BuiltinToolsTest, SearchWebPutsThePlaceForNearMeOrRefuses) {
  EXPECT_EQ(refusal("search_web", {{"query", "pizza near me"}}), BuiltinTools::kNearMeRefusal);
  EXPECT_EQ(refusal("search_web", Json::object()), "search_web needs a query");
  // Both refusals come before the search callback is reached.
  EXPECT_TRUE(searched_.empty());

  place_.place = "Lund";
  EXPECT_EQ(reply("search_web", {{"query", "pizza near me"}}), "results for pizza in Lund");
  // The asker's own place wins over the "Lund" set on this machine.
  EXPECT_EQ(reply("search_web", {{"query", "cafes nearby"}}, Asker{std::string("Malmö"), true}), "results for cafes in Malmö");
  // A phone that gives no place is refused instead of being answered with this machine's place,
  // which may be somewhere else.
  EXPECT_EQ(refusal("search_web", {{"query", "cafes nearby"}}, Asker{std::nullopt, true}), BuiltinTools::kNearMeRefusal);
  // A bare "near" followed by a named spot is no request for the user's place, so the query goes
  // out unchanged.
  EXPECT_EQ(reply("search_web", {{"query", "restaurants near the station"}}), "results for restaurants near the station");
  EXPECT_EQ(searched_, (std::vector<std::string>{"pizza in Lund", "cafes in Malmö", "restaurants near the station"}));
}

TEST(RecordWebResultsTest, PagesWithTextAndHitsWithout) {
  TurnRecord record;
  BuiltinTools::recordWebResults({{"Opening hours", "https://user@www.example.org:8443/hours?x", "", "page text"},
                                  {"Menu", "https://example.net/menu", "", std::nullopt},
                                  {"Blank", "https://example.com/", "", ""},
                                  {"Odd", "not a url", "", "text"}},
                                 record);
  // User name and port are dropped from the host but stay in the address. "not a url" has no "://"
  // and so no host, yet its text still makes it a page.
  EXPECT_EQ(record.webPages, (std::vector<Citation>{
                                 {"Opening hours", "https://user@www.example.org:8443/hours?x", std::nullopt,
                                  "www.example.org", std::nullopt},
                                 {"Odd", "not a url", std::nullopt, std::nullopt, std::nullopt}}));
  // An empty page text counts the same as none.
  EXPECT_EQ(record.webHits, (std::vector<Citation>{
                                {"Menu", "https://example.net/menu", std::nullopt, "example.net", std::nullopt},
                                {"Blank", "https://example.com/", std::nullopt, "example.com", std::nullopt}}));
}

}  // namespace
}  // namespace halyard
