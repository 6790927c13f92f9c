#include "halyard/library/index_monitor/index_monitor.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/manual_executor.h"
#include "testkit/halyard/queued_workers.h"

namespace halyard {
namespace {

using namespace std::chrono_literals;

// Hands out the statuses it is given, one per fetch; the last one again once they run out.
class ScriptedSource final : public IndexSource {
 public:
  IndexStatus fetch(const common::CancelFlag*) override {
    ++fetches;
    if (script.size() > 1) {
      IndexStatus next = script.front();
      script.pop_front();
      return next;
    }
    return script.empty() ? IndexStatus{} : script.front();
  }
  std::deque<IndexStatus> script;
  int fetches = 0;
};

IndexStatus documents(int64_t indexed, int64_t chunks, int64_t embedded, std::optional<int64_t> backlog = std::nullopt) {
  IndexStatus status;
  status.documents = {indexed, chunks, embedded, std::nullopt, backlog};
  return status;
}

class IndexMonitorTest : public ::testing::Test {
 protected:
  // Runs what the monitor has queued: its fetches, then their results on the main thread.
  void settle() {
    while (workers_.drain() + main_.runPending() > 0) {
    }
  }
  // Moves time on without letting the loop run (for refreshes driven by hand).
  void wait(Clock::Duration duration) { clock_.advance(duration); }

  testkit::FakeClock clock_;
  testkit::ManualExecutor main_{clock_};
  testkit::QueuedWorkers workers_;
  ScriptedSource source_;
  std::unique_ptr<IndexMonitor> monitor_ =
      std::make_unique<IndexMonitor>(IndexMonitor::Services{source_, workers_, main_, clock_}, 30s, 3s);
};

TEST_F(IndexMonitorTest, ChangedDocumentCountsMeanIndexingUntilTheySettle) {
  source_.script = {documents(5, 50, 20, 100), documents(5, 50, 20, 100), documents(6, 60, 20, 100),
                    documents(6, 60, 20, 100)};
  int published = 0;
  QObject::connect(monitor_.get(), &IndexMonitor::changed, [&] { ++published; });

  monitor_->refresh();
  settle();
  EXPECT_FALSE(monitor_->isIndexing());  // the first refresh has nothing to compare with
  EXPECT_EQ(monitor_->stalledPending(), 30);
  EXPECT_EQ(monitor_->lastUpdated(), clock_.wallNow());
  wait(10s);
  monitor_->refresh();
  settle();
  EXPECT_FALSE(monitor_->isIndexing());  // identical counts
  wait(10s);
  monitor_->refresh();
  settle();
  EXPECT_TRUE(monitor_->isIndexing());
  EXPECT_EQ(monitor_->stalledPending(), 0);
  EXPECT_EQ(monitor_->status(), documents(6, 60, 20, 100));
  wait(44s);
  monitor_->refresh();
  settle();
  EXPECT_TRUE(monitor_->isIndexing());  // 44 s after the change
  wait(1s);
  monitor_->refresh();
  settle();
  EXPECT_FALSE(monitor_->isIndexing());  // 45 s: settled
  EXPECT_EQ(monitor_->stalledPending(), 40);
  EXPECT_EQ(published, 5);
}

TEST_F(IndexMonitorTest, WhatCountsAsAChange) {
  struct Case {
    const char* what;
    IndexStatus before;
    IndexStatus after;
    bool indexing;
  };
  IndexStatus moreChats = documents(1, 1, 1);
  moreChats.messages.chats = 9;
  moreChats.messages.totalMessages = 90;
  moreChats.messages.attachments.remaining = 3;
  const Case cases[] = {
      {"message counts alone", documents(1, 1, 1), moreChats, false},
      {"backlog reported for the first time, as none", documents(1, 1, 1), documents(1, 1, 1, 0), true},
      {"counts dropping to nothing", documents(1, 1, 1), IndexStatus{}, true},
      {"embeddings only", documents(1, 4, 1), documents(1, 4, 2), true},
      {"embedded above chunks, unchanged", documents(1, 4, 9), documents(1, 4, 9), false},
  };
  for (const Case& c : cases) {
    ScriptedSource source;
    source.script = {c.before, c.after};
    IndexMonitor monitor({source, workers_, main_, clock_}, 30s, 3s);
    monitor.refresh();
    settle();
    monitor.refresh();
    settle();
    EXPECT_EQ(monitor.isIndexing(), c.indexing) << c.what;
    EXPECT_GE(monitor.stalledPending(), 0) << c.what;
  }
}

TEST_F(IndexMonitorTest, ThePauseFollowsTheRefreshThatJustRan) {
  source_.script = {documents(1, 1, 1), documents(2, 2, 2), documents(2, 2, 2)};
  monitor_->start();
  monitor_->start();  // one loop only
  settle();
  EXPECT_EQ(source_.fetches, 1);  // the first refresh comes at once
  main_.advance(29s);
  settle();
  EXPECT_EQ(source_.fetches, 1);
  main_.advance(1s);
  settle();
  EXPECT_EQ(source_.fetches, 2);  // idle pause; this refresh sees the change
  EXPECT_TRUE(monitor_->isIndexing());
  main_.advance(3s);
  settle();
  EXPECT_EQ(source_.fetches, 3);  // busy pause
  for (int i = 0; i < 14; ++i) {
    main_.advance(3s);
    settle();
  }
  EXPECT_EQ(source_.fetches, 17);
  EXPECT_FALSE(monitor_->isIndexing());  // 45 s after the change
  main_.advance(29s);
  settle();
  EXPECT_EQ(source_.fetches, 17);  // idle again
  main_.advance(1s);
  settle();
  EXPECT_EQ(source_.fetches, 18);
  EXPECT_EQ(main_.pendingTimers(), 1u);
}

IndexStatus unreachable() {
  IndexStatus status;
  status.documentsError = "Failed to connect to 127.0.0.1 port 8971";
  return status;
}

// At launch quarry may not serve yet: the first failed read says nothing about the index (no
// "Nothing indexed", no indexing), is tried again within a second rather than after the idle
// pause, and failures back off to the idle pause.
TEST_F(IndexMonitorTest, AFailedFirstReadIsRetriedPromptlyAndClaimsNothing) {
  source_.script = {unreachable(), unreachable(), documents(12, 40, 40), documents(12, 40, 40)};
  monitor_->start();
  settle();
  EXPECT_EQ(source_.fetches, 1);
  EXPECT_EQ(monitor_->summary(), "Starting the index\u2026");
  main_.advance(1s);
  settle();
  EXPECT_EQ(source_.fetches, 2);
  EXPECT_EQ(monitor_->summary(), "Starting the index\u2026");
  main_.advance(2s);  // the second failure waits twice as long
  settle();
  EXPECT_EQ(source_.fetches, 3);
  EXPECT_EQ(monitor_->summary(), "12 documents");
  EXPECT_FALSE(monitor_->isIndexing());  // the failed reads were no change of counts
  main_.advance(29s);
  settle();
  EXPECT_EQ(source_.fetches, 3);  // back to the idle pause

  // Failures later on back off 1, 2, 4 … s up to the idle pause, and say so.
  source_.script = {unreachable()};
  main_.advance(1s);
  settle();
  EXPECT_EQ(source_.fetches, 4);
  EXPECT_EQ(monitor_->summary(), "Index unavailable");
  const std::pair<std::chrono::seconds, int> pauses[] = {{1s, 5}, {2s, 6}, {4s, 7}, {8s, 8}, {16s, 9}, {30s, 10}, {30s, 11}};
  for (const auto& [pause, fetches] : pauses) {
    main_.advance(pause - 1ms);
    settle();
    EXPECT_EQ(source_.fetches, fetches - 1) << pause.count();
    main_.advance(1ms);
    settle();
    EXPECT_EQ(source_.fetches, fetches) << pause.count();
  }
}

TEST_F(IndexMonitorTest, ARefreshWhileOneIsInFlightIsDropped) {
  int done = 0;
  monitor_->refresh([&] { ++done; });
  monitor_->refresh([&] { ++done; });
  EXPECT_TRUE(monitor_->isRefreshing());
  EXPECT_EQ(done, 1);  // the second returned at once
  settle();
  EXPECT_EQ(source_.fetches, 1);
  EXPECT_EQ(done, 2);
  EXPECT_FALSE(monitor_->isRefreshing());

  // The loop's refresh collapses into the check-now one, and the loop pauses as usual.
  monitor_->refresh();
  monitor_->start();
  settle();
  EXPECT_EQ(source_.fetches, 2);
  EXPECT_EQ(main_.pendingTimers(), 1u);
}

TEST_F(IndexMonitorTest, BacklogsGetEstimatesFromTheirShrinkingHistory) {
  auto at = [](std::optional<int64_t> files, std::optional<int64_t> attachments) {
    IndexStatus status = documents(1, 1, 1, files);
    status.messages.attachments.remaining = attachments;
    return status;
  };
  struct Step {
    Clock::Duration after;
    IndexStatus status;
    std::optional<std::string> documentsETA;
    std::optional<std::string> attachmentsETA;
  };
  const Step steps[] = {
      {0s, at(1000, 50), std::nullopt, std::nullopt},
      {30s, at(990, 50), std::nullopt, std::nullopt},              // under 45 s of history
      {15s, at(985, 40), "about 50 min left", "about 5 min left"},  // 15 files in 45 s; 10 in 45 s
      {5s, at(990, 40), std::nullopt, "about 5 min left"},         // the file backlog grew: history restarts
      {45s, at(900, 0), "about 10 min left", std::nullopt},        // nothing left waiting
      {45s, at(std::nullopt, 5), std::nullopt, std::nullopt},
  };
  for (const Step& step : steps) {
    wait(step.after);
    source_.script = {step.status};
    monitor_->refresh();
    settle();
    EXPECT_EQ(monitor_->documentsETA(), step.documentsETA) << step.status.documents.backlogFiles.value_or(-1);
    EXPECT_EQ(monitor_->attachmentsETA(), step.attachmentsETA) << step.status.documents.backlogFiles.value_or(-1);
  }
}

TEST_F(IndexMonitorTest, TheSummaryWordsTheCounts) {
  struct Case {
    int64_t documents;
    int64_t chats;
    bool atLimit;
    std::string text;
  };
  const Case cases[] = {
      {0, 0, false, "Nothing indexed"},        {1, 0, false, "1 document"},
      {1, 1, false, "1 document \u00B7 1 chat"}, {0, 200, true, "0 documents \u00B7 200+ chats"},
      {12, 1, true, "12 documents \u00B7 1+ chat"},
  };
  for (const Case& c : cases) {
    IndexStatus status = documents(c.documents, 0, 0);
    status.messages.chats = c.chats;
    status.messages.chatsAtLimit = c.atLimit;
    source_.script = {status};
    monitor_->refresh();
    settle();
    wait(IndexMonitor::kSettleWindow);  // past the indexing that changed counts mean
    monitor_->refresh();
    settle();
    EXPECT_EQ(monitor_->summary(), c.text);
  }

  // While indexing the counts give way to the document estimate, when there is one.
  source_.script = {documents(1, 1, 1, 300), documents(1, 1, 1, 290), documents(1, 1, 1, 280)};
  monitor_->refresh();
  settle();
  wait(5s);
  monitor_->refresh();
  settle();
  EXPECT_EQ(monitor_->summary(), "Indexing\u2026");
  wait(40s);
  monitor_->refresh();
  settle();
  EXPECT_EQ(monitor_->summary(), "Indexing\u2026 about 10 min left");  // 20 files in 45 s
}

TEST_F(IndexMonitorTest, DroppingTheMonitorStopsItsLoopAndItsFetch) {
  monitor_->start();
  settle();
  main_.advance(30s);  // the next fetch is queued, not yet run
  EXPECT_EQ(workers_.queued(), 1u);
  monitor_.reset();
  settle();
  main_.advance(60s);
  settle();
  EXPECT_EQ(source_.fetches, 1);
  EXPECT_EQ(main_.pendingTimers(), 0u);
}

}  // namespace
}  // namespace halyard
