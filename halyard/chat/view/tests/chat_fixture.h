#pragma once
// The chat's widgets under the offscreen platform, over a real chat store with a scripted
// backend, a history file in a temporary folder, a manual main thread and a fake clock. Turns
// are read on real worker threads (a turn's reader waits for the test's next event), so the
// test waits for what it played to arrive, with a bound that only stops a broken test.

#include <gtest/gtest.h>

#include <QApplication>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <optional>

#include "halyard/ui/bramble_view/motion.h"
#include "halyard/chat/session/chat_store.h"
#include "halyard/chat/view/platform_actions.h"
#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/manual_executor.h"
#include "halyard/base/foundation/workers.h"
#include "testkit/halyard/scripted_backend.h"
#include "testkit/halyard/widget_app.h"
#include "testkit/temp_dir.h"

namespace halyard {

inline void ensureOffscreenApp() {
  testkit::widgetApp();
  bramble::overrideReduceMotion(false);
}

// What the platform was asked to do.
struct ActionLog {
  std::vector<QString> entries;
  bool opens = true;  // what opening a file answers
  PlatformActions actions() {
    return {[this](const QUrl& url) { entries.push_back("open " + url.toString()); },
            [this](const QString& path) {
              entries.push_back("file " + path);
              return opens;
            },
            [this](const QString& path) { entries.push_back("reveal " + path); },
            [this](const QString& text) { entries.push_back("copy " + text); }};
  }
};

class ChatFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ensureOffscreenApp(); }

  explicit ChatFixture(bool withHistory = true) {
    if (withHistory) {
      auto opened = ConversationStore::open(dir_.path() / "conversations.sqlite", clock_);
      history_.emplace(std::move(opened).value());
    }
    store_ = std::make_unique<ChatStore>(
        ChatStore::Services{main_, workers_, history_ ? &*history_ : nullptr, [] { return ModelState(model_state::Ready{}); }},
        backend_);
    backend_->modelTitle = std::nullopt;  // no title renames racing the test's checks
    settle();
  }

  // Runs what is queued for the main thread and the Qt events.
  void settle() {
    main_.runPending();
    QApplication::processEvents();
  }

  // Keeps the main thread running until `done` holds.
  bool pumpUntil(const std::function<bool()>& done) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > bound) return false;
      settle();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    settle();
    return true;
  }

  void ask(const std::string& text) {
    store_->setDraft(text);
    store_->send();
    settle();
  }

  // Plays events into the running turn and waits until the answer has taken them.
  void play(std::vector<AgentEvent> events, bool finish, const std::function<bool(const ChatMessage&)>& arrived) {
    backend_->play(std::move(events), finish);
    ASSERT_TRUE(pumpUntil([&] { return !store_->messages().empty() && arrived(store_->messages().back()); }));
    if (finish) {
      ASSERT_TRUE(pumpUntil([&] { return !store_->isWorking(); }));
    }
  }

  // One finished turn answering `answer`, a second after the one before (the history lists
  // the newest first).
  void turn(const std::string& question, const std::string& answer) {
    clock_.advance(std::chrono::seconds(1));
    ask(question);
    backend_->play({events::Token{answer}, events::Done{}});
    ASSERT_TRUE(pumpUntil([&] { return !store_->isWorking(); }));
  }

  testkit::TempDir dir_;
  testkit::FakeClock clock_;
  testkit::ManualExecutor main_{clock_};
  ThreadWorkers workers_{2};
  std::optional<ConversationStore> history_;
  std::shared_ptr<testkit::ScriptedBackend> backend_ = std::make_shared<testkit::ScriptedBackend>();
  std::unique_ptr<ChatStore> store_;
  ActionLog log_;
};

}  // namespace halyard
