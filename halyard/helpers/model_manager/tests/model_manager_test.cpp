// The model manager against a scripted inference host and a loopback model hub: the start and
// download pipelines, pause and resume, repair after a failed start, switching models, and the
// published state with its "ModelManager.becameReady" notification.

#include "halyard/helpers/model_manager/model_manager.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "halyard/base/settings/app_files.h"
#include "halyard/helpers/models/chat_template_file.h"
#include "testkit/fake_model_hub.h"
#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/halyard_home.h"
#include "testkit/halyard/manual_executor.h"
#include "testkit/halyard/queued_workers.h"
#include "testkit/ports.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using namespace model_state;
constexpr int64_t GiB = int64_t{1} << 30;
constexpr int64_t MiB = int64_t{1} << 20;

// Probes and starts answer from scripts (then: port free, started); everything is recorded.
class ScriptedInference final : public InferenceHost {
 public:
  InferenceProbe probeInference() override {
    std::lock_guard lock(mutex);
    ++probes;
    if (dying) return {InferenceProbe::Healthy{{"old-model"}}};  // the server reload stopped
    if (probeScript.empty()) return {InferenceProbe::PortFree{}};
    auto next = probeScript.front();
    probeScript.pop_front();
    return next;
  }
  InferenceStart startInferenceServer(const fs::path& folder) override {
    std::function<void()> hook;
    InferenceStart result{InferenceStart::Started{}};
    {
      std::lock_guard lock(mutex);
      starts.push_back(folder);
      if (!startScript.empty()) {
        result = startScript.front();
        startScript.pop_front();
      }
      hook = std::exchange(duringStart, nullptr);
    }
    if (hook) hook();
    return result;
  }
  void setModel(std::string_view id) override {
    std::lock_guard lock(mutex);
    models.emplace_back(id);
  }
  void stopInferenceServer() override {
    std::lock_guard lock(mutex);
    ++stops;
    dying = serverRunning;
  }
  // The old server takes 2 s to exit: the fake clock's sleep stands for the wait.
  void awaitStoppedServers(std::chrono::milliseconds) override {
    if (clock != nullptr && dying) clock->sleepFor(std::chrono::seconds(2), common::CancelFlag());
    std::lock_guard lock(mutex);
    ++awaits;
    dying = false;
  }

  std::mutex mutex;
  std::deque<InferenceProbe> probeScript;
  std::deque<InferenceStart> startScript;
  std::function<void()> duringStart;
  std::vector<fs::path> starts;
  std::vector<std::string> models;
  int probes = 0, stops = 0, awaits = 0;
  bool serverRunning = false, dying = false;
  testkit::FakeClock* clock = nullptr;
};

std::string pattern(size_t size, unsigned seed = 1) {
  return testkit::FakeModelHub::patternBytes(size, seed);
}

class ModelManagerTest : public ::testing::Test {
 protected:
  ModelManagerTest() {
    inference_.clock = &clock_;
    ready_ = bus_.subscribe(std::string(notifications::modelBecameReady), [this](const QVariantMap&) { ++readyPosts_; });
  }

  ModelManager& manager(bool threads = false) {
    if (threads) threads_ = std::make_unique<ThreadWorkers>(2);
    Workers& workers = threads ? static_cast<Workers&>(*threads_) : queued_;
    ModelManager::Options options;
    options.downloader.hubBaseURL = hub_->baseURL();
    options.diskSpace = [this] { return diskSpace_; };
    options.fallbackRepos = fallbackRepos_;
    manager_ = std::make_unique<ModelManager>(
        ModelManager::Services{home_.paths(), hardware_, inference_, clock_, workers, main_, bus_}, options);
    QObject::connect(manager_.get(), &ModelManager::changed, [this] {
      const std::string now = describe(manager_->state());
      if (states_.empty() || states_.back() != now) states_.push_back(now);
    });
    return *manager_;
  }

  // Runs worker tasks and main-thread calls until nothing is left.
  void settle() {
    for (int i = 0; i < 1000; ++i) {
      const size_t ran = queued_.drain() + main_.runPending();
      if (ran == 0) return;
    }
    FAIL() << "the manager never settled";
  }
  // With real worker threads: pumps the main thread until the condition holds.
  bool pumpUntil(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < until;) {
      main_.runPending();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // The hub serves the override repository "org/model" at "main".
  void useOverride() {
    repo_.emplace("HOMESTEAD_MODEL_REPO", "org/model");
  }
  fs::path models() const { return home_.paths().modelsDir(); }
  std::string state() const { return describe(manager_->state()); }

  // A two-file model on the hub: config.json and a weights file.
  void serveModel(const std::string& weights) {
    hub_->add({.path = "config.json", .content = "{\"model_type\":\"x\"}"});
    hub_->add({.path = "model.safetensors", .content = weights, .lfs = true});
  }

  testkit::HalyardHome home_;
  testkit::ScopedEnv noRepo_{"HOMESTEAD_MODEL_REPO", nullptr};
  testkit::ScopedEnv noRevision_{"HOMESTEAD_MODEL_REVISION", nullptr};
  testkit::ScopedEnv noModelsDir_{"HOMESTEAD_MODELS_DIR", nullptr};
  std::optional<testkit::ScopedEnv> repo_;
  testkit::FakeClock clock_;
  testkit::ManualExecutor main_{clock_};
  testkit::QueuedWorkers queued_;
  std::unique_ptr<ThreadWorkers> threads_;
  EventBus bus_;
  EventBus::Subscription ready_;
  int readyPosts_ = 0;
  FixedHardwareProbe hardware_{{MachineFacts::System::linux, MachineFacts::Processor::x86_64, false, 32 * GiB}};
  ScriptedInference inference_;
  std::unique_ptr<testkit::FakeModelHub> hub_ = std::make_unique<testkit::FakeModelHub>("org/model", "main");
  std::optional<int64_t> diskSpace_ = 100 * GiB;
  std::vector<std::string> fallbackRepos_;
  std::unique_ptr<ModelManager> manager_;
  std::vector<std::string> states_;
};

const ModelCatalogEntry& thorough() { return ModelCatalog::entries()[0]; }
const ModelCatalogEntry& quick() { return ModelCatalog::entries()[1]; }

TEST_F(ModelManagerTest, AServerAlreadyAnsweringIsUsedAsItIs) {
  struct Case {
    std::vector<std::string> served;
    std::optional<std::string> foreign;
  } cases[] = {
      {{thorough().id}, std::nullopt},
      {{"other-a", "other-b"}, "other-a"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    inference_.probeScript.push_back({InferenceProbe::Healthy{c.served}});
    inference_.models.clear();
    ModelManager& m = manager();
    const int postsBefore = readyPosts_;
    m.start();
    settle();
    EXPECT_EQ(state(), "ready");
    EXPECT_EQ(m.foreignModelID(), c.foreign);
    EXPECT_EQ(m.activeEntry(), thorough());
    EXPECT_TRUE(inference_.starts.empty());
    EXPECT_EQ(inference_.models, c.foreign ? std::vector<std::string>{*c.foreign} : std::vector<std::string>{});
    EXPECT_EQ(readyPosts_, postsBefore + 1);
  }
}

TEST_F(ModelManagerTest, SomethingElseOnThePortIsAConflict) {
  inference_.probeScript.push_back({InferenceProbe::PortConflict{}});
  ModelManager& m = manager();
  m.start();
  settle();
  EXPECT_EQ(m.state(),
            ModelState(Failed{"Another program is using the assistant's port. Quit it and try again.", true}));
  EXPECT_EQ(states_, (std::vector<std::string>{"checkingHardware", state()}));
  EXPECT_EQ(readyPosts_, 0);
}

TEST_F(ModelManagerTest, AMachineWithoutEnoughMemoryIsUnsupported) {
  hardware_.set({MachineFacts::System::linux, MachineFacts::Processor::x86_64, false, 8 * GiB});
  ModelManager& m = manager();
  m.start();
  settle();
  ASSERT_TRUE(holds<UnsupportedHardware>(m.state())) << state();
  EXPECT_NE(std::get<UnsupportedHardware>(m.state()).reason.find("8 GB"), std::string::npos);
  EXPECT_FALSE(m.canSwitchModel());
  m.start();  // only reload leaves this state
  settle();
  EXPECT_EQ(inference_.probes, 0);
}

TEST_F(ModelManagerTest, TheModelOnDiskIsStartedWithoutADownload) {
  const fs::path downloaded = models() / thorough().id;
  home_.write(".local/share/vellmar/models/" + thorough().id + "/config.json", "{}");
  home_.write(".local/share/vellmar/models/" + thorough().id + "/w.safetensors", "12345");
  const std::vector<RemoteFile> files = {{"config.json", 2, "a", std::nullopt}, {"w.safetensors", 5, "b", "c"}};
  ModelManifest manifest{thorough().id, downloaded.string(), "downloaded", thorough().hfRepo, thorough().revision,
                         files, 1.5, std::nullopt};
  struct Case {
    std::string name;
    std::function<void(ModelManifest&)> change;
    bool started;
  } cases[] = {
      {"the manifest's model", [](ModelManifest&) {}, true},
      {"another model", [](ModelManifest& m) { m.id = quick().id; }, false},
      {"another revision", [](ModelManifest& m) { m.revision = "0000"; }, false},
      {"no revision", [](ModelManifest& m) { m.revision.reset(); }, false},
      {"a file of another size", [](ModelManifest& m) { m.files[1].size = 6; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelManifest written = manifest;
    c.change(written);
    for (const auto& id : {thorough().id, quick().id}) fs::remove(ModelsFolder(home_.paths()).recordFile(id));
    ModelsFolder(home_.paths()).writeManifest(written);
    inference_.starts.clear();
    hub_->clearRequests();
    ModelManager& m = manager();
    m.start();
    settle();
    if (c.started) {
      EXPECT_EQ(inference_.starts, std::vector<fs::path>{downloaded});
      EXPECT_EQ(states_, (std::vector<std::string>{"checkingHardware", "startingServer", "ready"}));
      EXPECT_TRUE(hub_->requests().empty());
    } else {
      // Weights no record vouches for are proven against the repository's listing before use.
      EXPECT_TRUE(inference_.starts.empty());
      ASSERT_FALSE(hub_->requests().empty());
      EXPECT_EQ(hub_->requests().front().path, "/api/models/" + thorough().hfRepo + "/tree/" + thorough().revision);
      EXPECT_FALSE(holds<NeedsDownload>(m.state())) << state();
    }
    states_.clear();
  }
}

// Switching between two models downloaded earlier starts each from its folder as it is: each
// keeps its own record, so nothing is asked of the hub and nothing is fetched again.
TEST_F(ModelManagerTest, SwitchingBetweenDownloadedModelsDownloadsNothing) {
  const ModelsFolder folder(home_.paths());
  for (const ModelCatalogEntry* entry : {&quick(), &thorough()}) {
    const std::string dir = ".local/share/vellmar/models/" + entry->id;
    home_.write(dir + "/config.json", "{}");
    home_.write(dir + "/w.safetensors", "12345");
    folder.writeManifest({entry->id, (models() / entry->id).string(), "downloaded", entry->hfRepo, entry->revision,
                          {{"config.json", 2, "a", std::nullopt}, {"w.safetensors", 5, "b", "c"}}, 1.5, std::nullopt});
  }
  diskSpace_ = 100 * MiB;  // less than a download would need: no download is asked for
  ModelManager& m = manager();
  m.start();
  settle();
  ASSERT_EQ(state(), "ready");
  m.choose(quick());
  settle();
  ASSERT_EQ(state(), "ready");
  m.choose(thorough());
  settle();
  ASSERT_EQ(state(), "ready");
  EXPECT_EQ(inference_.starts,
            (std::vector<fs::path>{models() / thorough().id, models() / quick().id, models() / thorough().id}));
  EXPECT_TRUE(hub_->requests().empty());
  for (const std::string& seen : states_) EXPECT_FALSE(seen.starts_with("needsDownload")) << seen;
}

TEST_F(ModelManagerTest, WeightsInTheHomeModelsFolderAreAdopted) {
  home_.write("models/" + thorough().id + "/config.json", "{}");
  home_.write("models/" + thorough().id + "/a.safetensors", "x");
  ModelManager& m = manager();
  m.start();
  settle();
  const fs::path home = home_.path() / "models" / thorough().id;
  EXPECT_EQ(inference_.starts, std::vector<fs::path>{home});
  EXPECT_EQ(inference_.models, std::vector<std::string>{thorough().id});
  EXPECT_EQ(state(), "ready");
  auto manifest = ModelsFolder(home_.paths()).readManifest();
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->source, "adopted");
  EXPECT_EQ(manifest->path, home.string());
  EXPECT_EQ(manifest->revision, std::nullopt);
  EXPECT_TRUE(manifest->files.empty());
  EXPECT_EQ(manifest->verifiedAt, ModelManifest::referenceSeconds(clock_.wallNow()));

  // It fails to start next time: the app forgets it and asks for a download; the folder stays.
  inference_.startScript.push_back({InferenceStart::GaveUp{"error: bad weights"}});
  ModelManager& again = manager();
  again.start();
  settle();
  EXPECT_EQ(again.state(), ModelState(NeedsDownload{thorough().approxBytes}));
  EXPECT_EQ(ModelsFolder(home_.paths()).readManifest(), std::nullopt);
  EXPECT_TRUE(fs::exists(home / "a.safetensors"));
}

// The weights are there but the server program is not: the user is told that, the manifest and
// the folder stay, and Try Again starts over once the program is back.
TEST_F(ModelManagerTest, AMissingServerProgramIsNotAMissingModel) {
  home_.write("models/" + thorough().id + "/config.json", "{}");
  home_.write("models/" + thorough().id + "/a.safetensors", "x");
  InferenceStart missing{InferenceStart::GaveUp{"no tessel binary in the app's helpers folder", true}};
  inference_.startScript.push_back(missing);
  ModelManager& m = manager();
  m.start();
  settle();
  ASSERT_TRUE(holds<Failed>(m.state())) << state();
  EXPECT_EQ(std::get<Failed>(m.state()).message,
            "Bramble's model server (tessel) is missing from this installation, so the model can't start. Reinstall "
            "Bramble, then try again.");
  EXPECT_TRUE(std::get<Failed>(m.state()).retryable);
  ASSERT_TRUE(ModelsFolder(home_.paths()).readManifest().has_value());
  EXPECT_TRUE(fs::exists(home_.path() / "models" / thorough().id / "a.safetensors"));

  m.retry();  // the program is back: the next start succeeds
  settle();
  EXPECT_EQ(state(), "ready");
  EXPECT_EQ(inference_.starts.size(), 2u);
}

TEST_F(ModelManagerTest, TheRepositoryOverride) {
  useOverride();
  ModelManager& m = manager();
  m.start();
  settle();
  ASSERT_TRUE(m.activeEntry().has_value());
  EXPECT_EQ(*m.activeEntry(), (ModelCatalogEntry{"org__model", "org/model", "main", thorough().approxBytes,
                                                 "org/model", "Set by HOMESTEAD_MODEL_REPO."}));
  EXPECT_EQ(m.state(), ModelState(NeedsDownload{thorough().approxBytes}));

  // Values that would make the model folder the models folder itself, or no single name.
  for (const char* bad : {"", ".", "..", "a\\b"}) {
    testkit::ScopedEnv set("HOMESTEAD_MODEL_REPO", bad);
    ModelManager& refused = manager();
    refused.start();
    settle();
    ASSERT_TRUE(holds<Failed>(refused.state())) << bad << ": " << state();
    EXPECT_FALSE(std::get<Failed>(refused.state()).retryable);
    EXPECT_NE(std::get<Failed>(refused.state()).message.find("HOMESTEAD_MODEL_REPO"), std::string::npos);
    EXPECT_EQ(inference_.probes, 1);  // never got as far as the probe
  }
}

TEST_F(ModelManagerTest, ADownloadIsProvenMovedRecordedAndStarted) {
  useOverride();
  const std::string weights = pattern(3 * MiB);
  serveModel(weights);
  ModelManager& m = manager();
  m.start();
  settle();
  // The catalogue's size first, then the repository's own from its listing.
  const int64_t total = 18 + 3 * MiB;
  EXPECT_EQ(state(), "needsDownload(" + std::to_string(total) + ")");
  m.download();
  settle();
  EXPECT_EQ(state(), "ready");
  // Progress reaches the state at most every 0.25 s, plus the end: the fake clock stands still,
  // so after config.json's 18 bytes only the final value shows.
  EXPECT_EQ(states_, (std::vector<std::string>{
                         "checkingHardware", "needsDownload(" + std::to_string(thorough().approxBytes) + ")",
                         "needsDownload(" + std::to_string(total) + ")",
                         "downloading(0/" + std::to_string(thorough().approxBytes) + ", 0 B/s)",
                         "downloading(0/" + std::to_string(total) + ", 0 B/s)",
                         "downloading(18/" + std::to_string(total) + ", 18 B/s)",
                         "downloading(" + std::to_string(total) + "/" + std::to_string(total) + ", " +
                             std::to_string(total) + " B/s)",
                         "verifying", "startingServer", "ready"}));
  const fs::path folder = models() / "org__model";
  EXPECT_EQ(testkit::read_file(folder / "model.safetensors"), weights);
  EXPECT_FALSE(fs::exists(models() / "org__model.partial"));
  EXPECT_EQ(inference_.starts, std::vector<fs::path>{folder});
  EXPECT_EQ(readyPosts_, 1);
  auto manifest = ModelsFolder(home_.paths()).readManifest();
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->source, "downloaded");
  EXPECT_EQ(manifest->revision, "main");
  EXPECT_EQ(manifest->path, folder.string());
  ASSERT_EQ(manifest->files.size(), 2u);
  EXPECT_EQ(manifest->files[1].sha256, testkit::FakeModelHub::sha256Hex(weights));

  // The next launch finds it by the manifest, compares sizes only, and starts it.
  hub_->clearRequests();
  ModelManager& next = manager();
  next.start();
  settle();
  EXPECT_EQ(state(), "ready");
  EXPECT_TRUE(hub_->requests().empty());
}

// A published folder that keeps its ChatML template in tokenizer_config.json, without the
// tools, is started with the chat_template.jinja the server reads, which lists them.
TEST_F(ModelManagerTest, ADownloadedFolderGetsTheTemplateFileTheServerReads) {
  useOverride();
  serveModel(pattern(MiB));
  hub_->add({.path = "tokenizer_config.json",
             .content = R"({"chat_template":"{% for m in messages %}<|im_start|>{{ m['content'] }}<|im_end|>{% endfor %}"})"});
  ModelManager& m = manager();
  m.start();
  settle();
  m.download();
  settle();
  ASSERT_EQ(state(), "ready");
  const fs::path folder = models() / "org__model";
  EXPECT_EQ(testkit::read_file(folder / "chat_template.jinja"), ChatTemplateFile::chatMLWithTools());
  auto manifest = ModelsFolder(home_.paths()).readManifest();
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->files.size(), 3u);  // the listing's files; the template file is the app's own
}

// The fake clock, moved forward by `step` at every reading of the monotonic time.
class SteppingClock final : public Clock {
 public:
  SteppingClock(testkit::FakeClock& clock, Duration step) : clock_(clock), step_(step) {}
  WallTime wallNow() const override { return clock_.wallNow(); }
  Duration monotonicNow() const override {
    clock_.advance(step_);
    return clock_.monotonicNow();
  }
  Duration continuousNow() const override { return clock_.continuousNow(); }
  bool sleepFor(Duration duration, const common::CancelFlag& flag) override { return clock_.sleepFor(duration, flag); }

 private:
  testkit::FakeClock& clock_;
  Duration step_;
};

TEST_F(ModelManagerTest, ProgressIsPublishedOnceAQuarterSecondHasPassed) {
  useOverride();
  serveModel(pattern(4 * MiB));
  const int64_t total = 18 + 4 * MiB;
  struct Case {
    std::chrono::milliseconds step;
    std::vector<int64_t> published;
  } cases[] = {
      // The first 0 is the press itself, before the listing arrives.
      {std::chrono::milliseconds(300), {0, 0, 18, 18 + MiB, 18 + 2 * MiB, 18 + 3 * MiB, total}},
      {std::chrono::milliseconds(100), {0, 0, 18, 18 + 3 * MiB, total}},
  };
  for (const auto& c : cases) {
    fs::remove_all(models());
    SteppingClock clock(clock_, c.step);
    ModelManager::Options options;
    options.downloader.hubBaseURL = hub_->baseURL();
    ModelManager m(ModelManager::Services{home_.paths(), hardware_, inference_, clock, queued_, main_, bus_}, options);
    std::vector<int64_t> published;
    QObject::connect(&m, &ModelManager::changed, [&] {
      if (const auto* d = std::get_if<Downloading>(&m.state())) published.push_back(d->progress.downloadedBytes);
    });
    m.start();
    settle();
    m.download();
    settle();
    EXPECT_EQ(published, c.published) << c.step.count();
    EXPECT_TRUE(holds<Ready>(m.state()));
  }
}

TEST_F(ModelManagerTest, AServerThatAppearedDuringTheStartIsUsed) {
  home_.write("models/" + thorough().id + "/config.json", "{}");
  home_.write("models/" + thorough().id + "/w.safetensors", "x");
  inference_.startScript.push_back({InferenceStart::AdoptedMeanwhile{{"someone-else"}}});
  ModelManager& m = manager();
  m.start();
  settle();
  EXPECT_EQ(state(), "ready");
  EXPECT_EQ(m.foreignModelID(), "someone-else");
  EXPECT_EQ(inference_.models, (std::vector<std::string>{thorough().id, "someone-else"}));
  EXPECT_EQ(readyPosts_, 1);
}

TEST_F(ModelManagerTest, TheListingMustBeNearTheCatalogueSize) {
  const int64_t approx = thorough().approxBytes;
  hub_ = std::make_unique<testkit::FakeModelHub>(thorough().hfRepo, thorough().revision);
  auto listing = [&](int64_t size) {
    return R"([{"type":"file","path":"w.safetensors","size":)" + std::to_string(size) + R"(,"oid":"aa"}])";
  };
  // Twice the catalogue size and a bit: refused for good.
  hub_->setListing(200, listing(approx * 21 / 10));
  ModelManager& m = manager();
  m.start();
  settle();
  m.download();
  settle();
  EXPECT_EQ(m.state(), ModelState(Failed{"The model listing doesn't match this version of Bramble. An app update "
                                         "should fix this.",
                                         false}));
  m.retry();
  settle();
  EXPECT_TRUE(holds<Failed>(m.state()));
  // 0.6 times is accepted; the disk check comes next: exactly remaining + 1 GiB is enough, one
  // byte less is not.
  const int64_t size = approx * 6 / 10;
  hub_->setListing(200, listing(size));
  diskSpace_ = size + GiB - 1;
  m.start();  // a final failure still lets start run again
  settle();
  m.download();
  settle();
  EXPECT_EQ(m.state(), ModelState(InsufficientDisk{size, size + GiB - 1}));
  diskSpace_ = size + GiB;
  hub_->setBehaviour("w.safetensors", {.status = 503});  // the download itself then fails
  m.retry();
  settle();
  EXPECT_EQ(m.state(), ModelState(NeedsDownload{size}));  // the listing's size
  m.download();
  settle();
  EXPECT_EQ(m.state(), ModelState(Failed{"The download server answered 503 for w.safetensors. Nothing is lost — it "
                                         "resumes where it left off.",
                                         true}));
}

TEST_F(ModelManagerTest, ACatalogueModelTheHubRefusesGivesWayToTheFirstServedFallback) {
  const std::string served = "HuggingFaceTB/SmolLM2-1.7B-Instruct";
  const std::string servedID = "HuggingFaceTB__SmolLM2-1.7B-Instruct";
  for (const int refusal : {403, 404}) {
    SCOPED_TRACE(refusal);
    hub_ = std::make_unique<testkit::FakeModelHub>(served, "main");
    serveModel(pattern(2 * MiB));
    hub_->refuse(thorough().hfRepo, refusal);
    // The first fallback is not served either; the second is.
    fallbackRepos_ = {"org/unserved", served};
    fs::remove_all(models());

    ModelManager& m = manager();
    m.start();
    settle();
    const int64_t total = 18 + 2 * MiB;
    EXPECT_EQ(m.state(), ModelState(NeedsDownload{total, Substitution{"Thorough", refusal, "SmolLM2-1.7B-Instruct"}}))
        << state();
    ASSERT_TRUE(m.activeEntry());
    EXPECT_EQ(m.activeEntry()->id, servedID);
    EXPECT_EQ(m.activeEntry()->approxBytes, total);

    m.download();
    settle();
    ASSERT_EQ(state(), "ready");
    EXPECT_EQ(inference_.starts.back(), models() / servedID);
    EXPECT_EQ(inference_.models.back(), servedID);
    const auto manifest = ModelsFolder(home_.paths()).readManifest();
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->id, servedID);
    EXPECT_EQ(manifest->standsFor, thorough().id);

    // The next launch starts the served model from disk without asking the hub anything.
    hub_->clearRequests();
    ModelManager& next = manager();
    next.start();
    settle();
    EXPECT_EQ(state(), "ready");
    EXPECT_EQ(inference_.starts.back(), models() / servedID);
    ASSERT_TRUE(next.activeEntry());
    EXPECT_EQ(next.activeEntry()->id, servedID);
    EXPECT_TRUE(hub_->requests().empty());
  }

  // Refused with nothing served instead: the download press says so.
  hub_ = std::make_unique<testkit::FakeModelHub>(served, "main");
  hub_->refuse(thorough().hfRepo, 403);
  fallbackRepos_ = {"org/unserved"};
  fs::remove_all(models());
  ModelManager& none = manager();
  none.start();
  settle();
  EXPECT_EQ(none.state(), ModelState(NeedsDownload{thorough().approxBytes}));
  none.download();
  settle();
  EXPECT_EQ(none.state(), ModelState(Failed{"Thorough isn't available from the model hub here (it answered 403), and "
                                            "no model that could take its place is either. Try again later.",
                                            true}));
}

TEST_F(ModelManagerTest, DownloadFailuresAreMapped) {
  useOverride();
  serveModel(pattern(2 * MiB));
  ModelManager& m = manager();
  m.start();
  settle();

  hub_->setListing(404, "{}");
  m.download();
  settle();
  EXPECT_EQ(m.state(), ModelState(Failed{"org/model isn't available from the model hub here (it answered 404). Check "
                                         "the name in HOMESTEAD_MODEL_REPO, or try again later.",
                                         true}));
  hub_->setListing(500, "{}");  // a hub that fails is not one that refuses
  m.retry();
  settle();
  m.download();
  settle();
  EXPECT_EQ(m.state(), ModelState(Failed{"Couldn't read the model listing — server answered 500 Nothing is lost — it "
                                         "resumes where it left off.",
                                         true}));

  // A full disk: the weights' part file writes to /dev/full.
  hub_ = std::make_unique<testkit::FakeModelHub>("org/model", "main");
  serveModel(pattern(2 * MiB));
  ModelManager& full = manager();
  fs::create_directories(models() / "org__model.partial");
  fs::create_symlink("/dev/full", models() / "org__model.partial/model.safetensors.part");
  full.start();  // the staging folder makes the download continue at once
  settle();
  EXPECT_EQ(full.state(), ModelState(InsufficientDisk{thorough().approxBytes, 100 * GiB}));
  fs::remove(models() / "org__model.partial/model.safetensors.part");

  // Nothing answers at the hub's address: a connection failure.
  ModelManager::Options options;
  options.downloader.hubBaseURL = "http://127.0.0.1:" + std::to_string(testkit::closed_port());
  options.downloader.resourceTimeout = std::chrono::seconds(1);
  ModelManager offline(ModelManager::Services{home_.paths(), hardware_, inference_, clock_, queued_, main_, bus_},
                       options);
  offline.start();
  settle();
  EXPECT_EQ(offline.state(), ModelState(Failed{"The download didn't finish — check your connection. Nothing is lost; "
                                               "it resumes where it left off.",
                                               true}));
}

// Offline at the tour's model step: the press shows at once, the unreachable hub ends in a
// failure to retry within the listing's limit (not after days of silent retries), and a server
// started meanwhile on the inference port is found by the watch and used.
TEST_F(ModelManagerTest, OfflineTheDownloadFailsSoonAndALaterServerIsUsed) {
  ModelManager::Options options;
  options.downloader.hubBaseURL = "http://127.0.0.1:" + std::to_string(testkit::closed_port());
  ModelManager m(ModelManager::Services{home_.paths(), hardware_, inference_, clock_, queued_, main_, bus_}, options);
  std::vector<std::string> seen;
  QObject::connect(&m, &ModelManager::changed, [&] { seen.push_back(describe(m.state())); });
  m.start();
  settle();
  ASSERT_TRUE(holds<NeedsDownload>(m.state())) << describe(m.state());

  const auto pressed = clock_.monotonicNow();
  m.download();
  settle();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2], "downloading(0/" + std::to_string(thorough().approxBytes) + ", 0 B/s)");
  EXPECT_EQ(m.state(), ModelState(Failed{"The download didn't finish — check your connection. Nothing is lost; "
                                         "it resumes where it left off.",
                                         true}));
  EXPECT_LE(clock_.monotonicNow() - pressed, options.downloader.listingUnreachableLimit + std::chrono::seconds(3));

  // Nothing on the port yet: each watch probes once and waits again.
  const int probesAfterFailure = inference_.probes;
  main_.advance(options.serverWatchInterval);
  settle();
  EXPECT_EQ(inference_.probes, probesAfterFailure + 1);
  EXPECT_TRUE(holds<Failed>(m.state()));

  inference_.probeScript.push_back({InferenceProbe::Healthy{{thorough().id}}});  // started by hand meanwhile
  inference_.probeScript.push_back({InferenceProbe::Healthy{{thorough().id}}});  // the start pipeline's own probe
  main_.advance(options.serverWatchInterval);
  settle();
  EXPECT_EQ(describe(m.state()), "ready");
  EXPECT_TRUE(inference_.starts.empty());
  const int probesWhenReady = inference_.probes;
  main_.advance(options.serverWatchInterval * 3);
  settle();
  EXPECT_EQ(inference_.probes, probesWhenReady);  // no watch once ready
}

// A model folder that no manifest names is not trusted: the download starts from nothing and
// replaces it at the end.
// A model folder no record vouches for (an earlier version kept one record for the whole
// models folder) is proven file by file: the good files stay, only the bad or missing ones are
// fetched, files the repository does not list go, and a nearly full disk has room for what is
// missing.
TEST_F(ModelManagerTest, AFolderWithoutARecordIsProvenAndOnlyWhatFailsIsFetched) {
  useOverride();
  const std::string weights = pattern(4 * MiB);
  serveModel(weights);
  home_.write(".local/share/vellmar/models/org__model/config.json", "{}");
  home_.write(".local/share/vellmar/models/org__model/model.safetensors", weights);
  home_.write(".local/share/vellmar/models/org__model/stale.safetensors", "old");
  ModelManager& m = manager();
  m.start();
  settle();
  EXPECT_EQ(state(), "ready");
  for (const std::string& seen : states_) EXPECT_FALSE(seen.starts_with("needsDownload")) << seen;
  EXPECT_TRUE(hub_->fileRequests("model.safetensors").empty());
  EXPECT_EQ(hub_->fileRequests("config.json").size(), 1u);
  EXPECT_FALSE(fs::exists(models() / "org__model/stale.safetensors"));
  EXPECT_EQ(inference_.starts, std::vector<fs::path>{models() / "org__model"});
  const auto record = ModelsFolder(home_.paths()).readManifest("org__model");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->source, "downloaded");

  // The same with every file good on a disk too full for a download: nothing to fetch, so
  // nothing is refused for space.
  ModelsFolder(home_.paths()).removeManifest("org__model");
  diskSpace_ = 100 * MiB;
  hub_->clearRequests();
  ModelManager& again = manager();
  again.start();
  settle();
  EXPECT_EQ(state(), "ready");
  EXPECT_TRUE(hub_->fileRequests("model.safetensors").empty());
  EXPECT_TRUE(hub_->fileRequests("config.json").empty());
}

TEST_F(ModelManagerTest, AnInterruptedDownloadContinuesAtTheNextLaunch) {
  useOverride();
  const std::string weights = pattern(2 * MiB);
  serveModel(weights);
  home_.write(".local/share/vellmar/models/org__model.partial/model.safetensors.part", weights.substr(0, MiB));
  ModelManager& m = manager();
  m.start();
  settle();
  EXPECT_EQ(state(), "ready");
  EXPECT_EQ(states_[1], "downloading(0/" + std::to_string(thorough().approxBytes) + ", 0 B/s)");  // listing
  EXPECT_EQ(states_[2], "downloading(" + std::to_string(MiB) + "/" + std::to_string(18 + 2 * MiB) + ", 0 B/s)");
  EXPECT_EQ(hub_->fileRequests("model.safetensors").at(0).range, "bytes=1048576-");
}

TEST_F(ModelManagerTest, APauseStopsTheTransferAndDropsLateProgress) {
  useOverride();
  const std::string weights = pattern(4 * MiB);
  serveModel(weights);
  hub_->setBehaviour("model.safetensors", {.holdAfter = 2 * MiB});
  ModelManager& m = manager(true);
  m.start();
  ASSERT_TRUE(pumpUntil([&] { return holds<NeedsDownload>(m.state()); }));
  m.download();
  const fs::path part = models() / "org__model.partial/model.safetensors.part";
  ASSERT_TRUE(pumpUntil([&] { return holds<Downloading>(m.state()) && ModelDownloader::fileSize(part) >= MiB; }));
  const auto progress = std::get<Downloading>(m.state()).progress;
  m.pause();
  EXPECT_EQ(m.state(), ModelState(Paused{progress}));
  hub_->release();
  threads_.reset();  // waits for the cancelled pipeline to end
  main_.runPending();  // its late progress and its error arrive now, and are dropped
  EXPECT_EQ(m.state(), ModelState(Paused{progress}));

  // Resume continues from the part file.
  threads_ = std::make_unique<ThreadWorkers>(2);
  ModelManager& resumed = manager(true);
  resumed.start();
  ASSERT_TRUE(pumpUntil([&] { return holds<Ready>(resumed.state()); }));
  EXPECT_EQ(testkit::read_file(models() / "org__model/model.safetensors"), weights);
  const auto requests = hub_->fileRequests("model.safetensors");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[1].range.starts_with("bytes=")) << requests[1].range;
}

TEST_F(ModelManagerTest, ResumeAfterPauseInTheSameRun) {
  useOverride();
  serveModel(pattern(3 * MiB));
  hub_->setBehaviour("model.safetensors", {.holdAfter = MiB});
  ModelManager& m = manager(true);
  m.start();
  ASSERT_TRUE(pumpUntil([&] { return holds<NeedsDownload>(m.state()); }));
  m.download();
  ASSERT_TRUE(pumpUntil([&] { return holds<Downloading>(m.state()); }));
  m.pause();
  m.resume();  // the paused state stays until the new pipeline publishes
  EXPECT_TRUE(holds<Paused>(m.state()));
  hub_->release();
  ASSERT_TRUE(pumpUntil([&] { return holds<Ready>(m.state()); })) << state();
}

TEST_F(ModelManagerTest, AFailedStartRefetchesOnlyTheBadFiles) {
  useOverride();
  const std::string weights = pattern(2 * MiB);
  serveModel(weights);
  ModelManager& m = manager();
  m.start();
  settle();
  m.download();
  settle();
  ASSERT_EQ(state(), "ready");

  // Every file proves good: the start failure is shown with the server's hint.
  inference_.startScript.push_back({InferenceStart::GaveUp{"error: out of memory"}});
  ModelManager& sound = manager();
  sound.start();
  settle();
  EXPECT_EQ(sound.state(), ModelState(Failed{"The assistant's model couldn't start. (error: out of memory) Try again, "
                                             "or restart Bramble.",
                                             true}));

  // One file was damaged (same size): only it is fetched again, then the server starts.
  std::string damaged = weights;
  damaged[100] = static_cast<char>(damaged[100] ^ 1);
  home_.write(".local/share/vellmar/models/org__model/model.safetensors", damaged);
  inference_.startScript.push_back({InferenceStart::GaveUp{std::nullopt}});
  hub_->clearRequests();
  inference_.starts.clear();
  sound.retry();
  settle();
  EXPECT_EQ(state(), "ready");
  EXPECT_EQ(testkit::read_file(models() / "org__model/model.safetensors"), weights);
  EXPECT_TRUE(hub_->fileRequests("config.json").empty());
  EXPECT_EQ(hub_->fileRequests("model.safetensors").size(), 1u);
  EXPECT_EQ(inference_.starts.size(), 2u);

  // Weights the user put in the home models folder (no record names the download any more).
  ModelsFolder(home_.paths()).removeManifest("org__model");
  home_.write("models/org__model/config.json", "{}");
  home_.write("models/org__model/w.safetensors", "x");
  inference_.startScript.push_back({InferenceStart::GaveUp{""}});
  ModelManager& bare = manager();
  bare.start();
  settle();
  // The adopted home folder failed: forgotten, download offered.
  EXPECT_EQ(bare.state(), ModelState(NeedsDownload{thorough().approxBytes}));
}

// reload stops the app's server; the new pipeline waits for it to be gone before it probes, so
// it neither adopts the dying server nor calls it a port conflict.
TEST_F(ModelManagerTest, ReloadWaitsForTheOldServerToExit) {
  useOverride();
  home_.write("models/org__model/config.json", "{}");
  home_.write("models/org__model/w.safetensors", "x");
  ModelManager& m = manager();
  m.start();
  settle();
  ASSERT_EQ(state(), "ready");
  inference_.serverRunning = true;
  const auto before = clock_.monotonicNow();
  m.reload();
  EXPECT_EQ(m.state(), ModelState(Idle{}));
  EXPECT_EQ(m.activeEntry(), std::nullopt);
  settle();
  EXPECT_EQ(inference_.stops, 1);
  EXPECT_EQ(inference_.awaits, 1);
  EXPECT_GE(clock_.monotonicNow() - before, std::chrono::seconds(2));
  EXPECT_EQ(state(), "ready");
  EXPECT_EQ(m.foreignModelID(), std::nullopt);  // the old server was never probed
  EXPECT_EQ(inference_.starts.size(), 2u);
}

// A pipeline replaced while it waits for the server never changes the state afterwards.
TEST_F(ModelManagerTest, AReplacedPipelineChangesNothing) {
  home_.write("models/" + thorough().id + "/config.json", "{}");
  home_.write("models/" + thorough().id + "/w.safetensors", "x");
  ModelManager& m = manager();
  inference_.duringStart = [&] {
    // The user switches models while the first server comes up.
    main_.post([&] { m.choose(quick()); });
    main_.runPending();
  };
  m.start();
  settle();
  EXPECT_EQ(m.activeEntry(), quick());
  EXPECT_FALSE(holds<Ready>(m.state())) << state();
  EXPECT_EQ(inference_.starts.size(), 1u);
  EXPECT_EQ(readyPosts_, 0);
  EXPECT_EQ(AppSettings::load(home_.paths()).preferredModelID, quick().id);
}

TEST_F(ModelManagerTest, ChoosingModels) {
  ModelManager& m = manager();
  m.start();
  settle();
  ASSERT_EQ(m.activeEntry(), thorough());
  EXPECT_FALSE(m.hasPreferredModel());

  m.choose(thorough());  // already active
  const ModelCatalogEntry huge{"big", "org/big", "0", 40 * GiB, "Big", ""};
  m.choose(huge);  // won't fit
  EXPECT_EQ(inference_.stops, 0);
  EXPECT_FALSE(fs::exists(home_.paths().settingsFile()));

  m.choose(quick());
  EXPECT_EQ(inference_.stops, 1);
  settle();
  EXPECT_TRUE(m.hasPreferredModel());
  EXPECT_EQ(m.activeEntry(), quick());
  // The switch's confirmation named the download: it starts without asking again.
  ASSERT_FALSE(hub_->requests().empty());
  EXPECT_EQ(hub_->requests().back().path, "/api/models/" + quick().hfRepo + "/tree/" + quick().revision);
  for (const std::string& seen : states_) EXPECT_NE(seen, describe(NeedsDownload{quick().approxBytes}));

  m.useRecommendation();
  settle();
  EXPECT_FALSE(m.hasPreferredModel());
  EXPECT_EQ(m.activeEntry(), thorough());
  m.useRecommendation();  // nothing preferred: nothing happens
  EXPECT_EQ(inference_.stops, 2);
}

TEST_F(ModelManagerTest, OperationsActOnlyInTheirStates) {
  ModelManager& m = manager();
  // Before anything ran: idle.
  m.download();
  m.pause();
  m.resume();
  m.retry();
  m.restartIfReady();
  EXPECT_EQ(queued_.queued(), 0u);
  EXPECT_TRUE(m.canSwitchModel());
  m.start();
  EXPECT_EQ(queued_.queued(), 1u);
  m.start();  // the state is still idle until the pipeline runs: a second start replaces it
  settle();
  EXPECT_EQ(inference_.probes, 1);
  ASSERT_TRUE(holds<NeedsDownload>(m.state()));
  m.start();
  m.retry();
  m.pause();
  m.resume();
  m.restartIfReady();
  EXPECT_EQ(queued_.queued(), 0u);

  inference_.probeScript.push_back({InferenceProbe::Healthy{{}}});
  m.reload();
  settle();
  ASSERT_EQ(state(), "ready");
  m.start();
  m.download();
  EXPECT_EQ(queued_.queued(), 0u);
  m.restartIfReady();
  EXPECT_EQ(m.state(), ModelState(Idle{}));
  settle();
  EXPECT_EQ(inference_.probes, 3);
}

}  // namespace
}  // namespace halyard
