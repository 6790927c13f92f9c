#pragma once
// The diagnostics a normal start runs beside the app once the chat tab shows: one real index
// refresh, the library browser opening the document root and one folder, or one chat turn with
// a question from the command line; or the notes and memory tests. Lines go to the "selftest"
// log category; nothing ends the process. Waits are timers on the main thread, so the turn,
// the index polling and the browser's listing go on between them.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halyard/chat/session/chat_store.h"
#include "halyard/base/foundation/clock.h"
#include "halyard/base/foundation/main_executor.h"
#include "halyard/library/index_monitor/index_monitor.h"
#include "halyard/library/index_status/index_status.h"
#include "halyard/app/selftest/self_test_choice.h"

namespace halyard {

// What the browser test drives: the library's folder browser, one of its own per test.
class SelfTestBrowser {
 public:
  struct Entry {
    std::string url;
    std::string name;
    bool isFolder = false;
    std::string relPath;
    std::optional<IndexStatus::Item> indexed;
  };
  virtual ~SelfTestBrowser() = default;
  virtual void openRoot() = 0;
  virtual void open(const std::string& url) = 0;
  virtual std::vector<Entry> entries() const = 0;
  virtual std::optional<std::string> error() const = 0;
};

class AppSelfTests {
 public:
  static constexpr std::chrono::seconds kRootWait{5};
  static constexpr std::chrono::seconds kFolderWait{4};
  static constexpr std::chrono::seconds kTurnCheck{1};
  static constexpr int kTurnChecks = 180;
  static constexpr size_t kTextShown = 300;

  struct Services {
    MainExecutor& main;
    Clock& clock;
    ChatStore& store;
    IndexMonitor& monitor;
    std::function<std::unique_ptr<SelfTestBrowser>()> makeBrowser;  // nothing: the browser is missing
    std::function<void()> runNotes;
    std::function<void()> runMemory;
  };

  explicit AppSelfTests(Services services);
  ~AppSelfTests();
  AppSelfTests(const AppSelfTests&) = delete;
  AppSelfTests& operator=(const AppSelfTests&) = delete;

  // Logs the task-running line, then runs the test the arguments choose; `done` runs on the
  // main thread when it has finished (at once when none was chosen).
  void run(const std::vector<std::string>& arguments, std::function<void()> done = {});

  // quarry may still be starting when the index test runs: a refresh that cannot read the
  // documents is tried again each second, this many more times, before the report.
  static constexpr int kIndexAttempts = 30;

 private:
  void runIndex(std::function<void()> done, int attemptsLeft = kIndexAttempts);
  void runBrowser(std::function<void()> done);
  void runChat(const std::string& question, std::function<void()> done);
  void waitForTurn(int checks, std::function<void()> done);
  void reportTurn();
  void after(std::chrono::nanoseconds delay, std::function<void()> fn);

  Services s_;
  std::unique_ptr<SelfTestBrowser> browser_;
  std::shared_ptr<AppSelfTests*> self_;  // held weakly by pending waits
};

}  // namespace halyard
