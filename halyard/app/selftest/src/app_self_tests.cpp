#include "halyard/app/selftest/app_self_tests.h"

#include <algorithm>
#include <filesystem>

#include "halyard/chat/suggestions/suggestions.h"
#include "halyard/app/selftest/self_test_log.h"
#include "halyard/base/text/graphemes.h"

namespace halyard {

namespace {

std::vector<const SelfTestBrowser::Entry*> indexedEntries(const std::vector<SelfTestBrowser::Entry>& entries) {
  std::vector<const SelfTestBrowser::Entry*> indexed;
  for (const auto& entry : entries) {
    if (entry.indexed) indexed.push_back(&entry);
  }
  return indexed;
}

bool pathExists(const std::optional<std::string>& path) {
  std::error_code ignored;
  return path && std::filesystem::exists(*path, ignored);
}

}  // namespace

AppSelfTests::AppSelfTests(Services services)
    : s_(std::move(services)), self_(std::make_shared<AppSelfTests*>(this)) {}

AppSelfTests::~AppSelfTests() { *self_ = nullptr; }

void AppSelfTests::after(std::chrono::nanoseconds delay, std::function<void()> fn) {
  s_.main.postAfter(delay, [weak = std::weak_ptr<AppSelfTests*>(self_), fn = std::move(fn)] {
    auto alive = weak.lock();
    if (alive && *alive) fn();
  });
}

void AppSelfTests::run(const std::vector<std::string>& arguments, std::function<void()> done) {
  if (!done) done = [] {};
  // An ordinary launch is no self-test run and logs nothing of one.
  const bool asked = std::ranges::any_of(arguments, [](const std::string& a) { return a.starts_with("--selftest"); });
  if (!asked) return done();
  selftest_log::line("SELFTEST task running, args=" + selftest_log::joined(arguments, " "));
  const SelfTestChoice choice = chooseSelfTest(arguments);
  switch (choice.kind) {
    case SelfTestKind::none:
      return done();
    case SelfTestKind::index:
      return runIndex(std::move(done));
    case SelfTestKind::browser:
      return runBrowser(std::move(done));
    case SelfTestKind::notes:
      if (s_.runNotes) s_.runNotes();
      return done();
    case SelfTestKind::memory:
      if (s_.runMemory) s_.runMemory();
      return done();
    case SelfTestKind::chat:
      return runChat(choice.question, std::move(done));
  }
}

void AppSelfTests::runIndex(std::function<void()> done, int attemptsLeft) {
  s_.monitor.refresh([this, weak = std::weak_ptr<AppSelfTests*>(self_), done = std::move(done), attemptsLeft]() mutable {
    auto alive = weak.lock();
    if (!alive || !*alive) return;
    const IndexStatus& status = s_.monitor.status();
    if (status.documentsError && attemptsLeft > 0) {
      after(std::chrono::seconds(1), [this, done = std::move(done), attemptsLeft]() mutable {
        runIndex(std::move(done), attemptsLeft - 1);
      });
      return;
    }
    const auto& docs = status.documents;
    const auto& msgs = status.messages;
    selftest_log::line("INDEXTEST docs=" + std::to_string(docs.indexed) + " chunks=" + std::to_string(docs.chunks) +
                       " embedded=" + std::to_string(docs.embedded) + " lastScan=" + selftest_log::date(docs.lastScan) +
                       " indexing=" + selftest_log::word(s_.monitor.isIndexing()));
    selftest_log::line("INDEXTEST chats=" + std::to_string(msgs.chats) + " totalMsgs=" +
                       std::to_string(msgs.totalMessages) + " fresh=" + selftest_log::word(msgs.isFresh(s_.clock.wallNow())) +
                       " recentDocs=" + std::to_string(status.recentDocuments.size()) +
                       " recentChats=" + std::to_string(status.recentChats.size()));
    if (!status.recentDocuments.empty()) {
      const auto& top = status.recentDocuments.front();
      selftest_log::line("INDEXTEST topDoc name=" + top.name + " kind=" + selftest_log::text(top.kind) +
                         " chunks=" + std::to_string(top.chunks) + " modified=" + selftest_log::date(top.modified));
    }
    selftest_log::line("INDEXTEST summary=" + s_.monitor.summary());
    const auto questions = Suggestions::questions(status, 4);
    selftest_log::line("INDEXTEST suggestions=" + selftest_log::joined(questions, " | ") +
                       " derived=" + selftest_log::word(questions != Suggestions::fallback()));
    // A status that could not be read is not an empty index: the report says why.
    if (status.documentsError) selftest_log::line("INDEXTEST error=" + *status.documentsError);
    done();
  });
}

void AppSelfTests::runBrowser(std::function<void()> done) {
  browser_ = s_.makeBrowser ? s_.makeBrowser() : nullptr;
  if (!browser_) {
    selftest_log::line("BROWSERTEST root entries=0 folders=0 indexed=0 error=The library browser is not available.");
    return done();
  }
  browser_->openRoot();
  after(kRootWait, [this, done = std::move(done)] {
    const auto entries = browser_->entries();
    const auto indexed = indexedEntries(entries);
    const auto folders = std::ranges::count_if(entries, [](const auto& entry) { return entry.isFolder; });
    selftest_log::line("BROWSERTEST root entries=" + std::to_string(entries.size()) + " folders=" +
                       std::to_string(folders) + " indexed=" + std::to_string(indexed.size()) +
                       " error=" + browser_->error().value_or("none"));
    if (!indexed.empty()) {
      const auto& item = *indexed.front()->indexed;
      selftest_log::line("BROWSERTEST indexedSample=" + indexed.front()->relPath + " kind=" +
                         selftest_log::text(item.kind) + " chunks=" + std::to_string(item.chunks));
    }
    const auto folder = std::ranges::find_if(entries, [](const auto& entry) { return entry.isFolder; });
    if (folder == entries.end()) {
      browser_.reset();
      return done();
    }
    browser_->open(folder->url);
    after(kFolderWait, [this, name = folder->name, done] {
      const auto inside = browser_->entries();
      const auto inFolder = indexedEntries(inside);
      selftest_log::line("BROWSERTEST folder=" + name + " entries=" + std::to_string(inside.size()) + " indexed=" +
                         std::to_string(inFolder.size()) +
                         " sample=" + (inFolder.empty() ? std::string("-") : inFolder.front()->relPath));
      browser_.reset();
      done();
    });
  });
}

void AppSelfTests::runChat(const std::string& question, std::function<void()> done) {
  s_.store.refreshBlocker([this, weak = std::weak_ptr<AppSelfTests*>(self_), question, done = std::move(done)] {
    auto alive = weak.lock();
    if (!alive || !*alive) return;
    if (const auto& blocker = s_.store.blocker()) {
      selftest_log::error("SELFTEST blocked: " + *blocker);
      return done();
    }
    s_.store.setDraft(question);
    s_.store.send();
    selftest_log::line("SELFTEST sent: " + question);
    after(kTurnCheck, [this, done] { waitForTurn(0, done); });
  });
}

void AppSelfTests::waitForTurn(int checks, std::function<void()> done) {
  // The first wait has passed; up to 179 more while the turn runs.
  if (s_.store.isWorking() && checks < kTurnChecks - 1) {
    after(kTurnCheck, [this, checks, done = std::move(done)] { waitForTurn(checks + 1, done); });
    return;
  }
  reportTurn();
  done();
}

void AppSelfTests::reportTurn() {
  const auto& messages = s_.store.messages();
  const ChatMessage* last = messages.empty() ? nullptr : &messages.back();
  const std::string text = last ? last->text : std::string();
  selftest_log::line("SELFTEST result: messages=" + std::to_string(messages.size()) +
                     " tools=" + std::to_string(last ? last->activity.size() : 0) +
                     " chars=" + std::to_string(graphemeCount(text)) +
                     " failure=" + (last && last->failure ? *last->failure : std::string("none")));
  selftest_log::line("SELFTEST text: " + std::string(graphemePrefix(text, kTextShown)));
  if (!last) return;
  for (const auto& citation : last->citations) {
    selftest_log::line("SELFTEST citation: " + citation.name + " detail=" + selftest_log::text(citation.detail) +
                       " openable=" + selftest_log::word(pathExists(citation.fileURL)) +
                       " path=" + selftest_log::text(citation.fileURL));
  }
}

}  // namespace halyard
