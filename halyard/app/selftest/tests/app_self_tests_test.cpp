/*
 * Checks which self-test a command line selects and what the chosen test logs, under a fake clock
 * and queues driven by hand. The fixture connects the real monitor, chat store and AppSelfTests to
 * scripted sources, so nothing moves until a test settles the queues or advances the time. A test
 * sets its script, runs an argument list, advances by known steps and compares the captured lines.
 * `finished` counts the completion callbacks, which shows that a run ended, and ended once.
 */
#include "halyard/app/selftest/app_self_tests.h"

#include <gtest/gtest.h>

#include "halyard/chat/suggestions/suggestions.h"
#include "halyard/base/foundation/uuid.h"
#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/log_capture.h"
#include "testkit/halyard/manual_executor.h"
#include "testkit/halyard/queued_workers.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

TEST(SelfTestChoiceTest, WholeArgumentsInOrderOfPrecedence) {
  struct Case {
    std::vector<std::string> args;
    SelfTestChoice choice;
  };
  // Index wins over notes in both orders, since the fixed precedence decides and not the position.
  // A fixed switch after --selftest is taken as a switch, not as the question. Near misses in
  // case, prefix or suffix choose nothing, and neither do switches this function does not know.
  const std::vector<Case> cases{
      {{}, {}},
      {{"--selftest-notes", "--selftest-index"}, {SelfTestKind::index, ""}},
      {{"--selftest-index", "--selftest-notes"}, {SelfTestKind::index, ""}},
      {{"--selftest-memory", "--selftest-browser"}, {SelfTestKind::browser, ""}},
      {{"--selftest-notes", "--selftest-memory"}, {SelfTestKind::notes, ""}},
      {{"--selftest-memory"}, {SelfTestKind::memory, ""}},
      {{"--selftest-indexes"}, {}},
      {{"--SELFTEST-INDEX"}, {}},
      {{"x--selftest-index"}, {}},
      {{"--selftest", "first?", "--selftest", "second?"}, {SelfTestKind::chat, "first?"}},
      {{"--selftest", "--selftest-browser"}, {SelfTestKind::browser, ""}},
      {{"--selftest"}, {}},
      {{"what?", "--selftest"}, {}},
      {{"--selftest-model", "--selftest-punch"}, {}},
  };
  for (const auto& c : cases) {
    // The program path comes first, as in a real command line; the search covers it too and must
    // not be misled by it.
    std::vector<std::string> args{"/usr/bin/halyard"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(chooseSelfTest(args), c.choice) << ::testing::PrintToString(c.args);
  }
}

// Hands out whatever `status` holds at the time of the call, so a test changes the outcome of the
// next read by assigning to it.
class StatusSource final : public IndexSource {
 public:
  IndexStatus fetch(const common::CancelFlag*) override { return status; }
  IndexStatus status;
};

// Each turn's stream carries the scripted events at once; it stays open unless `finish`.
class ScriptedBackend final : public AgentBackend {
 public:
  // The stream kept in `streams` and the one returned share their state, which lets a test finish
  // a turn after the store has started reading it.
  AgentEventStream stream(std::vector<ChatMessage>) override {
    streams.emplace_back();
    for (const auto& event : script) streams.back().yield(event);
    if (finish) streams.back().finish();
    return streams.back();
  }
  std::vector<AgentEvent> script;
  // When false, the reader would wait for more events, so the fixture must not drain the workers
  // freely; see run().
  bool finish = true;
  void setAsker(std::optional<Asker>) override {}
  void cancel() override {}
  std::optional<std::string> availability(const common::CancelFlag&) override { return reason; }
  // Empty means that the assistant is available; a text blocks it and appears in the log.
  std::optional<std::string> reason;
  std::vector<AgentEventStream> streams;
};

class FakeBrowser final : public SelfTestBrowser {
 public:
  void openRoot() override { opened.push_back("root"); }
  void open(const std::string& url) override { opened.push_back(url); }
  // The first call recorded is "root" and the second is a folder, so the listing switches to
  // `inside` as soon as two are recorded.
  std::vector<Entry> entries() const override { return opened.size() > 1 ? inside : root; }
  std::optional<std::string> error() const override { return failure; }
  std::vector<Entry> root, inside;
  std::optional<std::string> failure;
  std::vector<std::string> opened;
};

class AppSelfTestsTest : public ::testing::Test {
 protected:
  AppSelfTestsTest() {
    // This is 2027-01-15 08:00:00 UTC, the time that appears as lastScan in the expected lines.
    clock.setWall(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
  }

  void settle() {
    // Work on one queue can add to the other, so this repeats until a pass runs nothing. The +
    // makes both queues run on each pass, where || would skip the second. Timers that are not yet
    // due stay put; they need main.advance().
    while (workers.drain() + main.runPending() > 0) {
    }
  }

  // Returns the lines captured since the fixture was built, so a second call in the same test also
  // returns those of the first.
  Lines run(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/halyard");
    tests.run(args, [this] { ++finished; });
    // A turn's reader waits for its stream's next event on a worker: scripted turns end by
    // themselves; an open one is left queued until the test ends it.
    if (backend->finish) settle();
    else workers.drain(), main.runPending();
    return log.lines(LogCategory::selftest);
  }

  // Declaration order matters: the later members hold references to the earlier ones, so they must
  // be built after them and destroyed before them.
  testkit::FakeClock clock;
  testkit::ManualExecutor main{clock};
  testkit::QueuedWorkers workers;
  StatusSource source;
  IndexMonitor monitor{{source, workers, main, clock}, 30s, 3s};
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  ChatStore store{{main, workers, nullptr, [] { return ModelState(model_state::Ready{}); }}, backend};
  FakeBrowser* browser = nullptr;
  // The fixture owns the browser until the factory below is called, so a test fills in the
  // listings here beforehand. The factory then gives it away and leaves `browser` as a plain
  // pointer, valid for as long as the run keeps the object. One browser run per test is all this
  // allows.
  std::unique_ptr<FakeBrowser> browserOwned = std::make_unique<FakeBrowser>();
  int notes = 0, memory = 0, finished = 0;
  AppSelfTests tests{{main, clock, store, monitor,
                      [this] {
                        browser = browserOwned.get();
                        return std::unique_ptr<SelfTestBrowser>(std::move(browserOwned));
                      },
                      [this] { ++notes; }, [this] { ++memory; }}};
  testkit::HalyardLogCapture log;
};

// An unknown switch and a --selftest without a question choose no test, yet the arguments are
// logged and the callback still runs.
TEST_F(AppSelfTestsTest, NoTestLogsOnlyTheTaskLine) {
  EXPECT_EQ(run({"--selftest-index-x", "--selftest"}),
            (Lines{"SELFTEST task running, args=/usr/bin/halyard --selftest-index-x --selftest"}));
  EXPECT_EQ(finished, 1);
}

// "-selftest" with a single dash counts as an ordinary argument. The callback runs on these
// launches too, hence three completions.
TEST_F(AppSelfTestsTest, AnOrdinaryLaunchLogsNothing) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--onboarding"}, {"-selftest"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(run(args), Lines{});
  }
  EXPECT_EQ(finished, 3);
}

// Both tests are replaced by counters here; what matters is that each switch reaches its own and
// then completes.
TEST_F(AppSelfTestsTest, NotesAndMemoryRunTheirTests) {
  run({"--selftest-notes"});
  run({"--selftest-memory"});
  EXPECT_EQ(notes, 1);
  EXPECT_EQ(memory, 1);
  EXPECT_EQ(finished, 2);
}

TEST_F(AppSelfTestsTest, TheIndexTestReportsTheRefreshedStatus) {
  const auto now = clock.wallNow();
  struct Case {
    const char* name;
    std::optional<IndexDate> mostRecent;
    bool withDocument;
    Lines expected;
  };
  const std::string fallback = "When does my car insurance renew? | What's the monthly rent on my lease? | "
                               "Did I pay the vet invoice? | Help me plan meals for the week.";
  // The two chat ages lie on either side of the limit: 86400 seconds is no longer fresh, 86399
  // still is.
  const std::vector<Case> cases{
      {"nothing indexed, a day-old chat",
       now - 86400s,
       false,
       {"INDEXTEST docs=0 chunks=0 embedded=0 lastScan=nil indexing=false",
        "INDEXTEST chats=1 totalMsgs=9 fresh=false recentDocs=0 recentChats=0", "INDEXTEST summary=0 documents · 1 chat",
        "INDEXTEST suggestions=" + fallback + " derived=false"}},
      // The same monitor saw the counts change since its last refresh: it reports indexing.
      {"one document, a chat just under a day old",
       now - 86399s,
       true,
       {"INDEXTEST docs=1 chunks=4 embedded=4 lastScan=2027-01-15 08:00:00 +0000 indexing=true",
        "INDEXTEST chats=1 totalMsgs=9 fresh=true recentDocs=1 recentChats=0",
        "INDEXTEST topDoc name=Lease.pdf kind=pdf chunks=4 modified=nil", "INDEXTEST summary=Indexing…"}},
  };
  // The cases share one monitor, so their order matters: the second reports indexing because its
  // counts differ from those of the first, 1 document against 0.
  for (const auto& c : cases) {
    IndexStatus status;
    status.messages.chats = 1;
    status.messages.totalMessages = 9;
    status.messages.mostRecent = c.mostRecent;
    if (c.withDocument) {
      status.documents = {1, 4, 4, now, std::nullopt};
      status.recentDocuments.push_back({"Home/Lease.pdf", "Lease.pdf", "pdf", 4, std::nullopt, std::nullopt});
    }
    source.status = status;
    // A new capture for each case, so the lines of the previous one are not compared again.
    testkit::HalyardLogCapture caseLog;
    tests.run({"halyard", "--selftest-index"});
    settle();
    Lines lines = caseLog.lines(LogCategory::selftest);
    ASSERT_FALSE(lines.empty());
    // Drops the task line, which other tests cover.
    lines.erase(lines.begin());
    if (!c.withDocument) {
      EXPECT_EQ(lines, c.expected) << c.name;
    } else {
      // With a document, the suggestions are derived from it. Their wording is left open, so the
      // fifth line is checked by its ending alone.
      ASSERT_EQ(lines.size(), 5u) << c.name;
      EXPECT_EQ(Lines(lines.begin(), lines.begin() + 4), c.expected) << c.name;
      EXPECT_TRUE(lines[4].ends_with(" derived=true")) << lines[4];
    }
  }
}

// Run before quarry serves, the index test waits for a read that works instead of reporting an
// empty index; one that never works is reported with its error.
TEST_F(AppSelfTestsTest, TheIndexTestWaitsForQuarryAndReportsAnErrorItCannotGetPast) {
  source.status.documentsError = "Failed to connect to 127.0.0.1 port 8971";
  run({"--selftest-index"});
  EXPECT_EQ(log.lines(LogCategory::selftest).size(), 1u);  // the task line only
  // Two more seconds with the error still in place add no line: a failed read is retried silently.
  main.advance(2s);
  settle();
  EXPECT_EQ(log.lines(LogCategory::selftest).size(), 1u);
  // From here the source answers, and the next retry, one second later, has to pick that up.
  source.status = IndexStatus{};
  source.status.documents = {3, 9, 9, std::nullopt, std::nullopt};
  main.advance(1s);
  settle();
  Lines lines = log.lines(LogCategory::selftest);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "INDEXTEST docs=3 chunks=9 embedded=9 lastScan=nil indexing=false");
  // The earlier failures were overcome, so none of them may surface in the report.
  for (const auto& line : lines) EXPECT_FALSE(line.starts_with("INDEXTEST error=")) << line;
  EXPECT_EQ(finished, 1);

  // Second half: the source never recovers. A fresh capture keeps the lines of the first run out.
  testkit::HalyardLogCapture failing;
  source.status = IndexStatus{};
  source.status.documentsError = "Failed to connect to 127.0.0.1 port 8971";
  tests.run({"halyard", "--selftest-index"}, [this] { ++finished; });
  // Settles before advancing, because a read has to come back from the worker before the wait for
  // the next attempt can start. The loop makes one round more than there are attempts, so that the
  // last one is surely used up.
  for (int i = 0; i <= AppSelfTests::kIndexAttempts; ++i) {
    settle();
    main.advance(1s);
  }
  settle();
  lines = failing.lines(LogCategory::selftest);
  ASSERT_FALSE(lines.empty());
  // The last error is reported in place of the counts, so a failure cannot be mistaken for an
  // empty index.
  EXPECT_EQ(lines.back(), "INDEXTEST error=Failed to connect to 127.0.0.1 port 8971");
  EXPECT_EQ(finished, 2);
}

TEST_F(AppSelfTestsTest, TheBrowserTestOpensTheRootAndItsFirstFolder) {
  IndexStatus::Item item{"Taxes/2025.pdf", "2025.pdf", std::nullopt, 7, std::nullopt, std::nullopt};
  // Listing order decides what gets picked: Taxes is opened although Car comes first by name, and
  // lease.pdf is the sample because notes.txt has no index entry. That makes 4 entries, 2 folders
  // and 1 indexed.
  browserOwned->root = {{"/d/notes.txt", "notes.txt", false, "notes.txt", std::nullopt},
                        {"/d/Taxes", "Taxes", true, "Taxes", std::nullopt},
                        {"/d/lease.pdf", "lease.pdf", false, "lease.pdf",
                         IndexStatus::Item{"lease.pdf", "lease.pdf", "pdf", 3, std::nullopt, std::nullopt}},
                        {"/d/Car", "Car", true, "Car", std::nullopt}};
  browserOwned->inside = {{"/d/Taxes/2025.pdf", "2025.pdf", false, "Taxes/2025.pdf", item}};
  run({"--selftest-browser"});
  EXPECT_EQ(log.lines(LogCategory::selftest).size(), 1u);  // waiting for the listing
  // The root listing gets five seconds and the folder four more; the folder is opened when the
  // first wait ends.
  main.advance(5s);
  EXPECT_EQ(browser->opened, (std::vector<std::string>{"root", "/d/Taxes"}));
  main.advance(4s);
  EXPECT_EQ(log.lines(LogCategory::selftest),
            (Lines{"SELFTEST task running, args=/usr/bin/halyard --selftest-browser",
                   "BROWSERTEST root entries=4 folders=2 indexed=1 error=none",
                   "BROWSERTEST indexedSample=lease.pdf kind=pdf chunks=3",
                   "BROWSERTEST folder=Taxes entries=1 indexed=1 sample=Taxes/2025.pdf"}));
  EXPECT_EQ(finished, 1);
}

// Without a folder to open there is no second wait: the run is over after the first five seconds,
// and the browser's error stands in the root line.
TEST_F(AppSelfTestsTest, ARootWithoutFoldersLogsNoFolderLine) {
  browserOwned->failure = "The document index hasn't reported its root folder yet.";
  run({"--selftest-browser"});
  main.advance(5s);
  EXPECT_EQ(log.lines(LogCategory::selftest).back(),
            "BROWSERTEST root entries=0 folders=0 indexed=0 error=The document index hasn't reported its root folder yet.");
  EXPECT_EQ(finished, 1);
}

TEST_F(AppSelfTestsTest, ABlockedAssistantSendsNothing) {
  backend->reason = "The model is still downloading.";
  EXPECT_EQ(run({"--selftest", "Where is the lease?"}),
            (Lines{"SELFTEST task running, args=/usr/bin/halyard --selftest Where is the lease?",
                   "SELFTEST blocked: The model is still downloading."}));
  // The question must not enter the chat at all when the assistant is unavailable, not even as an
  // unanswered message.
  EXPECT_TRUE(store.messages().empty());
  EXPECT_EQ(finished, 1);
}

TEST_F(AppSelfTestsTest, TheChatTestWaitsForTheTurnAndReportsItsCitations) {
  testkit::TempDir dir;
  // A real file, since a citation is openable here when its path leads somewhere; the web citation
  // has no path and is reported as not openable.
  const auto lease = dir.write("Lease.pdf", "%PDF");
  // 311 characters but 312 bytes in UTF-8, so the expected chars=311 shows that characters are
  // counted. The logged text stops after 300 of them.
  const std::string answer = std::string(310, 'a') + "\u00e9";
  const Uuid tool = Uuid::random();
  backend->script = {events::ToolStarted{tool, "icloud_search_documents", "{}"},
                     events::ToolFinished{tool, "1 result"}, events::Token{answer},
                     events::Citations{{Citation{"Lease.pdf", "Lease.pdf", lease.string(), "page 2", std::nullopt},
                                        Citation{"web", "https://example.org", std::nullopt, std::nullopt, std::nullopt}}},
                     events::Done{}};
  run({"--selftest", "  Where is the lease?  "});
  ASSERT_EQ(backend->streams.size(), 1u);
  // The turn has already ended, but the test notices that at its next one-second check and not
  // before.
  EXPECT_EQ(finished, 0);
  main.advance(1s);
  EXPECT_EQ(finished, 1);
  // The question is logged with its outer spaces. The two messages are the question and the
  // answer.
  EXPECT_EQ(log.lines(LogCategory::selftest),
            (Lines{"SELFTEST task running, args=/usr/bin/halyard --selftest   Where is the lease?  ",
                   "SELFTEST sent:   Where is the lease?  ",
                   "SELFTEST result: messages=2 tools=1 chars=311 failure=none",
                   "SELFTEST text: " + std::string(300, 'a'),
                   "SELFTEST citation: Lease.pdf detail=page 2 openable=true path=" + lease.string(),
                   "SELFTEST citation: web detail=- openable=false path=-"}));
}

TEST_F(AppSelfTestsTest, ATurnStillRunningAfter180ChecksIsReportedAsItStands) {
  backend->script = {events::Token{"partial"}};
  backend->finish = false;
  run({"--selftest", "Slow?"});
  // Checks come once a second: after 179 the turn may still be running, and the 180th ends the
  // wait.
  main.advance(179s);
  EXPECT_EQ(finished, 0);
  main.advance(1s);
  EXPECT_EQ(finished, 1);
  // No characters are counted although a token was scripted, because the reader is still queued on
  // the worker and has not read it.
  EXPECT_EQ(log.lines(LogCategory::selftest)[2], "SELFTEST result: messages=2 tools=0 chars=0 failure=none");
  // Ends the stream before the workers are drained, so the queued reader finds an end instead of
  // waiting for it.
  backend->streams[0].finish();
  settle();
}

}  // namespace
}  // namespace halyard
