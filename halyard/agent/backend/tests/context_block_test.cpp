/*
 * Checks the context block, the text that tells the model the date, the user, the state of the
 * indexes, the place and the settings, and that a turn sends after the system message. The tests
 * set the fakes and save the settings, then build the block and compare it whole or by line
 * position. Dates are written in the process time zone, so the fixture fixes TZ while a test runs.
 * The block is also kept for a short while, which the last test drives with the fake clock.
 */
#include "backend_fixture.h"

#include <ctime>

#include "testkit/temp_dir.h"

namespace halyard {
namespace {

using namespace std::chrono_literals;

class ContextBlockTest : public BackendFixture {
 protected:
  // zone_ has set TZ by the time SetUp runs; tzset makes the C library take it up.
  void SetUp() override { tzset(); }
  void TearDown() override {
    // The order matters: resetting zone_ puts the old TZ back, and only then can tzset load it, so
    // later tests in the process do not stay in Stockholm time.
    zone_.reset();
    tzset();
  }

  // Takes its parts as UTC, whatever TZ says, because timegm ignores the local zone. A tm counts
  // years from 1900 and months from 0, so June 2025 is stored as 125 and 5.
  static IndexDate at(int year, int month, int day, int hour) {
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    return std::chrono::system_clock::from_time_t(timegm(&parts));
  }

  // Every call makes a new backend, so a block kept by an earlier one cannot be returned here.
  std::vector<std::string> blockLines(const std::optional<Asker>& asker = std::nullopt) {
    auto backend = makeBackend();
    const std::string block = backend->buildContextBlock(asker);
    std::vector<std::string> out;
    size_t start = 0;
    // With <= a closing newline still gives a last empty line: "a\n" becomes "a" and "". An empty
    // block gives one empty line.
    while (start <= block.size()) {
      size_t end = block.find('\n', start);
      if (end == std::string::npos) end = block.size();
      out.push_back(block.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  std::optional<testkit::ScopedEnv> zone_{std::in_place, "TZ", "Europe/Stockholm"};
};

// Expected when no place is known, and also when an asker comes without one, even if the place
// provider has an answer.
constexpr const char* kNoPlace =
    "You do NOT know where the user is — they haven't shared a location. If a question depends on where they are, ask "
    "which town or area they mean. Never assume one, and never search for the words \"near me\".";

TEST_F(ContextBlockTest, TheDateLineIsInTheProcessTimeZone) {
  EXPECT_EQ(LocalAgentBackend::dateLine(at(2025, 6, 1, 12)),
            "Today is Sunday 2025-06-01, 14:00 Europe/Stockholm. Tomorrow is Monday 2025-06-02; yesterday was 2025-05-31.");
  // 23:00 UTC is midnight in Stockholm in winter, so the local day is already 1 January. The
  // weekday, tomorrow and yesterday must all be worked out from that local date.
  EXPECT_EQ(LocalAgentBackend::dateLine(at(2024, 12, 31, 23)),
            "Today is Wednesday 2025-01-01, 00:00 Europe/Stockholm. Tomorrow is Thursday 2025-01-02; yesterday was "
            "2024-12-31.");
  // The night the clocks go forward: tomorrow keeps the wall-clock time.
  EXPECT_EQ(LocalAgentBackend::dateLine(at(2025, 3, 29, 23)),
            "Today is Sunday 2025-03-30, 00:00 Europe/Stockholm. Tomorrow is Monday 2025-03-31; yesterday was 2025-03-29.");
}

TEST_F(ContextBlockTest, EveryLineOfAFullBlock) {
  index_.status.documents.indexed = 12;
  // 23:00 UTC on 31 May is 01:00 on 1 June in Stockholm, so the block reports the scan as
  // 2025-06-01.
  index_.status.documents.lastScan = at(2025, 5, 31, 23);
  index_.status.messages.chats = 200;
  // At the limit the count is a lower bound, which the block shows as "200+".
  index_.status.messages.chatsAtLimit = true;
  index_.status.messages.mostRecent = at(2025, 6, 1, 8);
  AppSettings settings;
  settings.attachmentsEnabled = true;
  settings.save(home_.paths());
  place_.place = "Södermalm, Stockholm";
  place_.mode = PlaceSharing::device;
  // The file is copied into the block line by line, its blank line included, but its final newline
  // adds no empty line at the end.
  home_.write("Documents/Agent Instructions.md", "# Agent Instructions\n\n- Call me Sam.\n");
  EXPECT_EQ(blockLines(), (std::vector<std::string>{
                              "Current context:",
                              "Today is Sunday 2025-06-01, 14:00 Europe/Stockholm. Tomorrow is Monday 2025-06-02; "
                              "yesterday was 2025-05-31.",
                              "The user is Sam Fields — \"Me\" in message transcripts.",
                              "Documents: 12 indexed from your Documents folder, last scanned 2025-06-01.",
                              "Messages: 200+ conversations indexed, newest message 2025-06-01. Text from shared photos "
                              "and files appears as [attachment …] lines.",
                              "The user is in or near Södermalm, Stockholm.",
                              "Settings you can change with update_setting: web search on, document indexing on, message "
                              "indexing on, attachment indexing on, location sharing device.",
                              "Standing instructions from the user (their editable Agent Instructions.md; follow them):",
                              "# Agent Instructions",
                              "",
                              "- Call me Sam.",
                          }));
}

TEST_F(ContextBlockTest, MissingIndexesSettingsAndAskers) {
  fullName_ = "";
  index_.status.documentsError = "Document index not configured.";
  index_.status.messagesError = "Message indexing is turned off in Settings.";
  AppSettings settings;
  settings.imessageEnabled = false;
  settings.webSearchEnabled = false;
  settings.save(home_.paths());
  place_.place = "Lund";
  // An empty name drops the user line. The document error gives no line while that setting is on,
  // whereas messages, switched off, get one. The asker brings no place, and Lund is not used in
  // its stead. The settings line also leaves out location sharing, which the full block lists.
  EXPECT_EQ(blockLines(Asker{std::nullopt, true}),
            (std::vector<std::string>{
                "Current context:",
                "Today is Sunday 2025-06-01, 14:00 Europe/Stockholm. Tomorrow is Monday 2025-06-02; yesterday was "
                "2025-05-31.",
                "Message search is turned off in Settings.",
                kNoPlace,
                "Web search is turned off in Settings — you have no access to the internet this conversation. Say so "
                "plainly if a question needs it, and offer to turn it on.",
                "Settings you can change with update_setting: web search off, document indexing on, message indexing off, "
                "attachment indexing off.",
            }));

  settings.icloudEnabled = false;
  settings.save(home_.paths());
  const auto lines = blockLines(Asker{std::string("Malmö"), true});
  // The document error is still set, but now the setting is off too, so a line appears where there
  // was none. Without a user line the positions are heading 0, date 1, documents 2, messages 3 and
  // place 4.
  EXPECT_EQ(lines[2], "Document search is turned off in Settings.");
  EXPECT_EQ(lines[4], "The user is in or near Malmö.");

  // Clears both errors. The settings saved above still have both indexes off, yet the counts come
  // back, so the turned-off lines depend on the reported error as well as on the setting. With no
  // scan date the documents line ends after the folder.
  index_.status = IndexStatus{};
  place_.place = std::nullopt;
  const auto plain = blockLines();
  EXPECT_EQ(plain[2], "Documents: 0 indexed from your Documents folder.");
  EXPECT_EQ(plain[3], "Messages: 0 conversations indexed.");
  EXPECT_EQ(plain[4], kNoPlace);
}

TEST_F(ContextBlockTest, OutsideTextThatIsNotUtf8StillMakesARequest) {
  fullName_ = "Ren\xE9 Fields";  // a name written in Latin-1
  model_.script({reply({"Hello."})});
  auto backend = makeBackend();
  EXPECT_EQ(lines(ask(*backend, "Hi")), (std::vector<std::string>{"token:Hello.", "done"}));
  const std::string block = request(0)["messages"][1]["content"];
  // The byte E9 on its own is not valid UTF-8, and JSON text must be, so the block carries the
  // replacement character U+FFFD in its place and the turn goes through.
  EXPECT_NE(block.find("The user is Ren\uFFFD Fields"), std::string::npos);
}

TEST_F(ContextBlockTest, TheBlockIsKeptForUnderAMinute) {
  auto backend = makeBackend();
  const std::string first = backend->buildContextBlock(std::nullopt);
  index_.status.documents.indexed = 99;
  clock_.advance(30s);
  // After 30 s the kept block is returned, still with the old count although the index now reports
  // 99.
  EXPECT_EQ(backend->buildContextBlock(std::nullopt), first);
  EXPECT_EQ(index_.fetches, 1);
  // 30 s and 31 s make 61 s, past the minute, so the next call fetches the index again and the
  // time moves from 14:00 to 14:01.
  clock_.advance(31s);
  const std::string rebuilt = backend->buildContextBlock(std::nullopt);
  EXPECT_EQ(index_.fetches, 2);
  EXPECT_NE(rebuilt.find("Documents: 99 indexed"), std::string::npos);
  EXPECT_NE(rebuilt.find("14:01"), std::string::npos);

  backend->setAsker(Asker{std::string("Lund"), true});  // a new asker drops the kept block
  EXPECT_NE(backend->buildContextBlock(Asker{std::string("Lund"), true}).find("in or near Lund"), std::string::npos);
  // No time has passed since the last build, so the third fetch is due to setAsker alone.
  EXPECT_EQ(index_.fetches, 3);
}

}  // namespace
}  // namespace halyard
