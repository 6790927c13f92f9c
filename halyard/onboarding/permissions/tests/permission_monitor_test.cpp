#include "halyard/onboarding/permissions/permission_monitor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "halyard/base/settings/app_files.h"
#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/halyard_home.h"
#include "testkit/halyard/log_capture.h"
#include "testkit/halyard/manual_executor.h"
#include "testkit/halyard/queued_workers.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kCourierConfig = ".local/share/courier/config.toml";

class PermissionMonitorTest : public ::testing::Test {
 protected:
  // The probe answers from `answers` (the last one again once they run out), or asks the real
  // probe when `realProbe` is set.
  PermissionMonitor& monitor() {
    if (!monitor_) {
      PermissionMonitor::Services services{home_.paths(), bus_, main_, workers_,
                                           [this](std::string_view service) { etlStarts_.emplace_back(service); },
                                           [this](const fs::path& path) {
                                             probed_.push_back(path);
                                             if (realProbe_) return PermissionMonitor::canRead(path);
                                             const bool answer = answers_.front();
                                             if (answers_.size() > 1) answers_.pop_front();
                                             return answer;
                                           }};
      monitor_ = std::make_unique<PermissionMonitor>(std::move(services));
      QObject::connect(monitor_.get(), &PermissionMonitor::changed, [this] { ++changes_; });
    }
    return *monitor_;
  }

  // A database file at the path courier's config.toml names.
  fs::path database() {
    const fs::path path = home_.write("messages/chat.db", "SQLite format 3");
    home_.write(kCourierConfig, "[source]\ndatabase_path = \"" + path.string() + "\"\n");
    return path;
  }

  void messagesEnabled(bool enabled) {
    AppSettings settings;
    settings.imessageEnabled = enabled;
    settings.save(home_.paths());
  }

  // Runs the probes and their answers.
  void settle() {
    while (workers_.drain() + main_.runPending() > 0) {
    }
  }

  testkit::HalyardHome home_;
  EventBus bus_;
  testkit::FakeClock clock_;
  testkit::ManualExecutor main_{clock_};
  testkit::QueuedWorkers workers_;
  std::deque<bool> answers_{false};
  bool realProbe_ = false;
  std::vector<fs::path> probed_;
  std::vector<std::string> etlStarts_;
  int changes_ = 0;
  std::unique_ptr<PermissionMonitor> monitor_;
};

TEST_F(PermissionMonitorTest, NothingToCheckMeansUnknownWithoutProbeOrPolling) {
  struct Case {
    const char* name;
    bool indexing;
    bool databaseExists;
  };
  for (const Case& c : {Case{"indexing off", false, true}, Case{"no database", true, false}}) {
    SCOPED_TRACE(c.name);
    monitor_.reset();
    probed_.clear();
    fs::remove_all(home_.path() / ".local");
    messagesEnabled(c.indexing);
    if (c.databaseExists) database();
    monitor().refresh();
    settle();
    EXPECT_EQ(monitor().messagesAccess(), MessagesAccess::unknown);
    EXPECT_TRUE(probed_.empty());
    EXPECT_FALSE(monitor().isPolling());
    EXPECT_EQ(main_.pendingTimers(), 0u);
  }
}

TEST_F(PermissionMonitorTest, DatabasePathComesFromCouriersConfig) {
  struct Case {
    const char* toml;  // nullptr: no config.toml
    fs::path expected;
  };
  const fs::path home = home_.path();
  const Case cases[] = {
      {nullptr, home / "Library/Messages/chat.db"},
      {"[source]\nother = 1\n", home / "Library/Messages/chat.db"},
      {"[source]\ndatabase_path = \"~/Messages/chat.db\"\n", home / "Messages/chat.db"},
      {"[source]\ndatabase_path = /srv/chat.db\n", "/srv/chat.db"},
      {"[other]\ndatabase_path = \"/nowhere\"\n[source]\n", home / "Library/Messages/chat.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml ? c.toml : "no file");
    fs::remove(home / kCourierConfig);
    if (c.toml) home_.write(kCourierConfig, c.toml);
    EXPECT_EQ(PermissionMonitor::messagesDatabasePath(home_.paths()), c.expected);
  }
}

TEST_F(PermissionMonitorTest, ADatabaseThatCannotBeReadIsPolledEvery4Seconds) {
  // Tests run as root, who reads every file: a folder at the path is what head cannot read.
  realProbe_ = true;
  const fs::path folder = home_.path() / "messages" / "chat.db";
  fs::create_directories(folder);
  home_.write(kCourierConfig, "[source]\ndatabase_path = \"" + folder.string() + "\"\n");

  monitor().refresh();
  settle();
  EXPECT_EQ(monitor().messagesAccess(), MessagesAccess::blocked);
  EXPECT_TRUE(monitor().isPolling());
  EXPECT_EQ(probed_.size(), 1u);

  main_.advance(3900ms);
  settle();
  EXPECT_EQ(probed_.size(), 1u);
  main_.advance(100ms);
  settle();
  EXPECT_EQ(probed_.size(), 2u);
  main_.advance(4s);
  settle();
  EXPECT_EQ(probed_.size(), 3u);
  EXPECT_EQ(main_.pendingTimers(), 1u);  // one loop, however many blocked answers
}

TEST_F(PermissionMonitorTest, GrantedAfterBlockedStartsCouriersPassesOnce) {
  database();
  answers_ = {false, false, true};
  testkit::HalyardLogCapture log;
  monitor().refresh();
  settle();
  main_.advance(4s);
  settle();
  EXPECT_EQ(monitor().messagesAccess(), MessagesAccess::blocked);
  EXPECT_EQ(main_.pendingTimers(), 1u);
  main_.advance(4s);
  settle();
  EXPECT_EQ(monitor().messagesAccess(), MessagesAccess::granted);
  EXPECT_FALSE(monitor().isPolling());
  main_.advance(20s);
  settle();
  EXPECT_EQ(etlStarts_, std::vector<std::string>{"imessage"});
  EXPECT_EQ(log.lines(LogCategory::permissions),
            (std::vector<std::string>{"messages access: blocked", "messages access: granted"}));
}

TEST_F(PermissionMonitorTest, GrantedFromTheStartStartsNothing) {
  database();
  answers_ = {true};
  testkit::HalyardLogCapture log;
  monitor().refresh();
  monitor().refresh();  // two probes, two answers, one change
  settle();
  EXPECT_EQ(probed_.size(), 2u);
  EXPECT_EQ(changes_, 2);
  EXPECT_EQ(monitor().messagesAccess(), MessagesAccess::granted);
  EXPECT_TRUE(etlStarts_.empty());
  EXPECT_EQ(log.lines(LogCategory::permissions), std::vector<std::string>{"messages access: granted"});
}

TEST_F(PermissionMonitorTest, SwitchingIndexingOffWhilePollingEndsTheLoopAfterOneMoreLook) {
  database();
  monitor().start();
  settle();
  ASSERT_EQ(monitor().messagesAccess(), MessagesAccess::blocked);
  ASSERT_TRUE(monitor().isPolling());

  messagesEnabled(false);
  bus_.post(notifications::settingsChanged);
  EXPECT_EQ(main_.runPending(), 2u);  // the notification's refresh, then the woken loop's last one
  EXPECT_EQ(monitor().messagesAccess(), MessagesAccess::unknown);
  EXPECT_FALSE(monitor().isPolling());
  main_.advance(30s);
  settle();
  EXPECT_EQ(probed_.size(), 1u);
  EXPECT_EQ(main_.pendingTimers(), 0u);
}

TEST_F(PermissionMonitorTest, StartSubscribesOnce) {
  database();
  answers_ = {true};
  monitor().start();
  monitor().start();
  monitor().start();
  settle();
  EXPECT_EQ(probed_.size(), 3u);
  bus_.post(notifications::settingsChanged);
  settle();
  EXPECT_EQ(probed_.size(), 4u);  // one more probe per change, not one per start
}

TEST_F(PermissionMonitorTest, NoCallOutlivesTheMonitor) {
  database();
  monitor().start();
  settle();
  ASSERT_TRUE(monitor().isPolling());
  monitor().refresh();  // a probe in flight
  monitor_.reset();
  bus_.post(notifications::settingsChanged);
  main_.advance(10s);
  settle();
  EXPECT_TRUE(etlStarts_.empty());
}

// The current folder of the process, moved for one scope.
class ScopedCurrentPath {
 public:
  explicit ScopedCurrentPath(const fs::path& path) : old_(fs::current_path()) { fs::current_path(path); }
  ~ScopedCurrentPath() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST_F(PermissionMonitorTest, TheProbeReadsOneByteOfAFile) {
  const fs::path folder = home_.path() / "probe";
  fs::create_directories(folder);
  home_.write("probe/-x.db", "x");
  home_.write("probe/chat.db", "SQLite format 3");
  home_.write("probe/empty.db", "");
  ASSERT_EQ(mkfifo((folder / "fifo.db").c_str(), 0600), 0);
  ScopedCurrentPath here(folder);

  struct Case {
    fs::path path;
    bool readable;
    std::chrono::milliseconds limit = PermissionMonitor::kProbeTimeLimit;  // answers come long before it
  };
  const Case cases[] = {
      {"chat.db", true},
      {"empty.db", true},
      {"-x.db", true},  // a file, not an option
      {folder / "-x.db", true},
      {"missing.db", false},
      {folder, false},                    // a folder
      {folder / "fifo.db", false, 300ms}, // no writer ever comes: ended by the time limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(PermissionMonitor::canRead(c.path, c.limit), c.readable);
  }
}

}  // namespace
}  // namespace halyard
