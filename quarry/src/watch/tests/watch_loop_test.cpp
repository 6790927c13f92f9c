#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "common/log.h"
#include "quarry/watch/watch.h"
#include "testkit/fake_openai.h"
#include "testkit/temp_dir.h"
#include "tree_watcher.h"

namespace quarry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits up to 20 s for a condition that the loop should bring about.
template <class F>
bool eventually(F condition) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

struct Watched {
  testkit::TempDir dir;
  testkit::FakeHttpServer model;
  Config config;
  ToolLoaders loaders;
  std::unique_ptr<WatchLoop> loop;
  std::future<Result<void>> running;

  explicit Watched(fs::path db_relative = "data/index.sqlite") {
    fs::create_directories(dir / "root");
    config.source.root = (dir / "root").string();
    config.index.database_path = (dir.path() / db_relative).string();
    config.embeddings.provider = "debug-hash";
    config.watch.debounce_ms = 100;
    config.llm.base_url = model.base_url() + "/v1";
    testkit::serve_chat_completions(model, [](const std::string&) {
      return R"({"title":"T","doc_type":"notes","summary":"Summary.","facts":[],"tags":[]})";
    });
    loaders.ensure_sidecar = [](const fs::path&) -> Result<std::unique_ptr<OcrSidecar>> {
      return common::fail(Error("no helper in tests"));
    };
    loaders.load_transcriber = [](const Config&, const fs::path&) -> Result<std::shared_ptr<MediaTranscriber>> {
      return common::fail(Error("no model in tests"));
    };
  }
  ~Watched() { (void)stop(); }

  void start(WatchLoopOptions options = {}) {
    options.hooks.loaders = &loaders;
    loop = std::make_unique<WatchLoop>(config, options);
    running = std::async(std::launch::async, [this] { return loop->run(); });
  }
  Result<void> stop() {
    if (!loop) return {};
    loop->stop();
    auto result = running.get();
    loop.reset();
    return result;
  }

  // The indexed paths with their status, read the way another process would.
  std::map<std::string, std::string> files() {
    std::map<std::string, std::string> out;
    auto db = IndexDb::open_read_only(config.index.database_path);
    if (!db.ok()) return out;
    auto states = db->file_states();
    if (!states.ok()) return out;
    for (const auto& [rel, state] : *states) out[rel] = state.status;
    return out;
  }
  bool has(std::initializer_list<std::string> present, std::initializer_list<std::string> absent = {}) {
    auto now = files();
    for (const auto& p : present)
      if (!now.contains(p)) return false;
    for (const auto& a : absent)
      if (now.contains(a)) return false;
    return true;
  }
  bool finds(const std::string& word) {
    auto db = IndexDb::open_read_only(config.index.database_path);
    return db.ok() && db->search(word, 5).ok() && !db->search(word, 5)->empty();
  }
};

TEST(WatchLoopTest, IndexFollowsFilesAndFolders) {
  Watched w;
  w.dir.write("root/keep.md", "a file that stays");
  w.dir.write("root/a.md", "apple");
  w.start();
  ASSERT_TRUE(eventually([&] { return w.has({"keep.md", "a.md"}); }));

  w.dir.write("root/b.md", "banana");
  EXPECT_TRUE(eventually([&] { return w.has({"b.md"}); }));
  w.dir.write("root/a.md", "apricot");
  EXPECT_TRUE(eventually([&] { return w.finds("apricot"); }));
  fs::rename(w.dir / "root/a.md", w.dir / "root/c.md");
  EXPECT_TRUE(eventually([&] { return w.has({"c.md"}, {"a.md"}); }));
  fs::remove(w.dir / "root/b.md");
  EXPECT_TRUE(eventually([&] { return w.has({}, {"b.md"}); }));

  // A new folder is watched from the moment it appears, also below it: a file written there
  // after the pass that saw the folder (the one that indexed a marker written with it) is
  // seen by its own event.
  int markers = 0;
  auto after_a_pass = [&](auto change) {
    change();
    const std::string marker = "marker" + std::to_string(++markers) + ".md";
    w.dir.write("root/" + marker, "marker");
    ASSERT_TRUE(eventually([&] { return w.has({marker}); }));
  };
  after_a_pass([&] { fs::create_directories(w.dir / "root/sub/deeper"); });
  w.dir.write("root/sub/deeper/d.md", "durian");
  EXPECT_TRUE(eventually([&] { return w.has({"sub/deeper/d.md"}); }));
  // A renamed folder keeps its watches under the new name, and folders made in it later are
  // watched too.
  after_a_pass([&] { fs::rename(w.dir / "root/sub", w.dir / "root/moved"); });
  EXPECT_TRUE(eventually([&] { return w.has({"moved/deeper/d.md"}, {"sub/deeper/d.md"}); }));
  after_a_pass([&] { fs::create_directories(w.dir / "root/moved/deeper/later"); });
  w.dir.write("root/moved/deeper/later/e.md", "elderberry");
  EXPECT_TRUE(eventually([&] { return w.has({"moved/deeper/later/e.md"}); }));
  // A folder moved in from outside is indexed with what it holds.
  w.dir.write("outside/f.md", "fig");
  fs::rename(w.dir / "outside", w.dir / "root/arrived");
  EXPECT_TRUE(eventually([&] { return w.has({"arrived/f.md"}); }));
  // A deleted folder takes its files out of the index.
  fs::remove_all(w.dir / "root/moved");
  EXPECT_TRUE(eventually([&] { return w.has({"keep.md", "c.md"}, {"moved/deeper/d.md", "moved/deeper/later/e.md"}); }));
  // Enrichment ran for what was indexed.
  EXPECT_TRUE(eventually([&] {
    auto db = IndexDb::open_read_only(w.config.index.database_path);
    return db.ok() && db->documents_needing_enrichment(false, 100)->empty();
  }));
  EXPECT_TRUE(w.stop().ok());
}

TEST(WatchLoopTest, QuietTreeGetsPeriodicPassesAndOwnFilesCauseNone) {
  for (const char* db_path : {"root/data/index.sqlite", "root/index.sqlite"}) {
    Watched w(db_path);
    w.dir.write("root/a.md", "apple");
    common::LogCapture logs;
    w.start();
    ASSERT_TRUE(eventually([&] { return w.has({"a.md"}); })) << db_path;
    // The index lives below the root; writing it is no reason for another pass.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(w.loop->passes(), 1u) << db_path;
    EXPECT_TRUE(w.stop().ok());
    EXPECT_TRUE(logs.contains(common::LogLevel::Info, "watching "));
    EXPECT_TRUE(logs.contains(common::LogLevel::Info, "(debounce 100ms)"));
  }
  Watched w;
  WatchLoopOptions options;
  options.periodic = 200ms;
  common::LogCapture logs;
  w.start(options);
  EXPECT_TRUE(eventually([&] { return w.loop->passes() >= 3; }));
  EXPECT_TRUE(logs.contains(common::LogLevel::Debug, "periodic reconciliation pass"));
}

// A model that takes a request and does not answer never keeps a new file from the index: the
// change ends the request in flight, the file is indexed, and enrichment starts over after.
TEST(WatchLoopTest, NewFilesNeverWaitForAModelThatDoesNotAnswer) {
  Watched w;
  auto release = std::make_shared<std::atomic<bool>>(false);
  testkit::FakeHttpServer stuck;
  stuck.on("POST", "/v1/chat/completions", [release](const testkit::FakeHttpServer::Request&) {
    while (!release->load()) std::this_thread::sleep_for(10ms);
    return testkit::FakeHttpServer::Reply{503, "{}"};
  });
  w.config.llm.base_url = stuck.base_url() + "/v1";
  w.dir.write("root/a.md", "apple");
  common::LogCapture logs;
  w.start();
  auto chat_requests = [&] {
    size_t n = 0;
    for (const auto& r : stuck.requests()) n += r.method == "POST";
    return n;
  };
  ASSERT_TRUE(eventually([&] { return chat_requests() == 1; }));  // a.md is with the model
  w.dir.write("root/b.md", "banana");
  EXPECT_TRUE(eventually([&] { return w.finds("banana"); }));
  // The pass after the change asks the model about both documents again.
  EXPECT_TRUE(eventually([&] { return chat_requests() == 2; }));
  EXPECT_TRUE(logs.find("enrichment failed").empty());
  EXPECT_TRUE(logs.find("enrichment stopped").empty());
  release->store(true);
  EXPECT_TRUE(w.stop().ok());
}

// The root renamed away and made anew (mv R R.bak; mkdir R) is watched again: what appears in
// the new folder is indexed, and what changes in the old one is not.
TEST(WatchLoopTest, ARootMadeAnewIsWatchedAgain) {
  Watched w;
  w.dir.write("root/sub/a.md", "apple");
  w.start();
  ASSERT_TRUE(eventually([&] { return w.has({"sub/a.md"}); }));
  fs::rename(w.dir / "root", w.dir / "root.bak");
  fs::create_directories(w.dir / "root");
  w.dir.write("root/b.md", "banana");
  ASSERT_TRUE(eventually([&] { return w.finds("banana"); }));
  w.dir.write("root/d.md", "durian");  // seen only by a watch on the new folder
  EXPECT_TRUE(eventually([&] { return w.finds("durian"); }));
  // The new folder's writes may still bring a pass or two on a busy machine: wait until the
  // count has held still for half a second before writing into the old folder.
  uint64_t passes = w.loop->passes();
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(500ms);
    const uint64_t now = w.loop->passes();
    if (now == passes) break;
    passes = now;
  }
  w.dir.write("root.bak/sub/c.md", "cherry");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(w.loop->passes(), passes);
  EXPECT_TRUE(w.stop().ok());
}

TEST(WatchLoopTest, WatcherFailuresEndTheLoop) {
  Watched w;
  w.config.source.root = (w.dir / "missing").string();
  auto result = WatchLoop(w.config).run();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(),
            "could not watch " + (w.dir / "missing").string() + ": No such file or directory (os error 2)");
}

TEST(TreeWatcherTest, RunningOutOfWatchesIsReportedOnce) {
  testkit::TempDir dir;
  for (const char* sub : {"a", "b", "c"}) fs::create_directories(dir / "root" / sub);
  watch::ChangeQueue queue;
  watch::TreeWatchOptions options;
  options.root = dir / "root";
  options.max_watches = 2;
  common::LogCapture logs;
  auto watcher = watch::TreeWatcher::start(options, queue);
  ASSERT_TRUE(watcher.ok()) << watcher.error().display();
  EXPECT_FALSE((*watcher)->complete());
  fs::create_directories(dir / "root" / "d");
  fs::create_directories(dir / "root" / "e");
  // Changes in the watched folders still arrive.
  EXPECT_EQ(queue.wait_change(std::chrono::steady_clock::now() + 5s), watch::Wake::Change);
  std::this_thread::sleep_for(200ms);
  const auto warnings = logs.find("inotify watch limit is used up");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, common::LogLevel::Warn);
  EXPECT_NE(warnings[0].message.find("sudo sysctl fs.inotify.max_user_watches=524288"), std::string::npos);
  EXPECT_NE(warnings[0].message.find("a full pass runs every minute"), std::string::npos);
}

TEST(TreeWatcherTest, PauseFileChangesArriveApartFromTreeChanges) {
  testkit::TempDir dir;
  fs::create_directories(dir / "root");
  fs::create_directories(dir / "data");
  watch::ChangeQueue queue;
  watch::TreeWatchOptions options;
  options.root = dir / "root";
  options.pause_file = dir / "data" / "pause";
  auto watcher = watch::TreeWatcher::start(options, queue);
  ASSERT_TRUE(watcher.ok());
  EXPECT_TRUE((*watcher)->pause_watched());
  auto soon = [] { return std::chrono::steady_clock::now() + 5s; };
  dir.write("data/pause", "");
  EXPECT_EQ(queue.wait_change_or_pause(soon()), watch::Wake::Pause);
  dir.write("data/other", "");  // not the pause file: nothing
  // Writing the pause file is two events (made, then closed after the write), which wake the
  // queue once or twice as the watcher happens to read them; let them pass before the removal.
  watch::Wake settled;
  do {
    settled = queue.wait_change_or_pause(std::chrono::steady_clock::now() + 300ms);
  } while (settled == watch::Wake::Pause);
  EXPECT_EQ(settled, watch::Wake::Timeout);
  fs::remove(dir / "data" / "pause");
  EXPECT_EQ(queue.wait_change_or_pause(soon()), watch::Wake::Pause);
  dir.write("root/.hidden.md", "");  // the scan never looks at hidden names
  dir.write("root/x.md", "");
  EXPECT_EQ(queue.wait_change_or_pause(soon()), watch::Wake::Change);
  EXPECT_EQ(queue.wait_change(soon()), watch::Wake::Change);
}

}  // namespace
}  // namespace quarry
