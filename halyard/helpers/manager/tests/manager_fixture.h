#pragma once
// A helper manager over a temporary home, with fake helper programs installed under the
// helpers' names, a fake clock, a pumped main thread and the workers each test chooses.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "halyard/helpers/manager/helper_manager.h"
#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/fake_helper.h"
#include "testkit/halyard/fake_secret_store.h"
#include "testkit/halyard/halyard_home.h"
#include "testkit/halyard/manual_executor.h"
#include "testkit/halyard/queued_workers.h"
#include "testkit/ports.h"
#include "testkit/temp_dir.h"

namespace halyard {

namespace fs = std::filesystem;
namespace helper_env = testkit::fake_helper_env;
using namespace std::chrono_literals;

// Polls `done` every few milliseconds for up to 20 s of real time.
inline bool eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// The fake clock, but each sleep also takes a part of its length in real time (a hundredth by
// default), so that a loop that polls a real process gives it time to act.
class PacedClock final : public Clock {
 public:
  explicit PacedClock(testkit::FakeClock& fake, int slowdown = 100) : fake_(fake), slowdown_(slowdown) {}
  WallTime wallNow() const override { return fake_.wallNow(); }
  Duration monotonicNow() const override { return fake_.monotonicNow(); }
  Duration continuousNow() const override { return fake_.continuousNow(); }
  bool sleepFor(Duration duration, const common::CancelFlag& flag) override {
    flag.wait_for(duration / slowdown_);
    return fake_.sleepFor(duration, flag);
  }

 private:
  testkit::FakeClock& fake_;
  int slowdown_;
};

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    options_.helperFolders = {home_.path() / "helpers"};
    options_.mcpPorts = {{"quarry", testkit::closed_port()}, {"courier", testkit::closed_port()}};
    options_.skipServiceManager = true;
  }

  fs::path install(std::string_view name) { return testkit::installFakeHelper(home_.path() / "helpers", name); }

  HelperManager& manager(Workers& workers, Clock* clock = nullptr) {
    manager_ = std::make_unique<HelperManager>(
        HelperManager::Services{home_.paths(), secrets_, hardware_, clock != nullptr ? *clock : clock_, workers, main_},
        options_);
    return *manager_;
  }

  std::vector<testkit::FakeHelperEvent> starts(std::string_view program = "") const {
    std::vector<testkit::FakeHelperEvent> found;
    for (auto& e : testkit::readFakeHelperRecord(record_path_))
      if (e.started && (program.empty() || e.program == program)) found.push_back(e);
    return found;
  }
  std::string pidFile() const { return testkit::read_file(home_.paths().helpersPidFile()); }
  fs::path unit(std::string_view label, std::string_view execStart) const {
    return home_.write(".config/systemd/user/" + std::string(label) + ".service",
                       "[Unit]\nDescription=x\n\n[Service]\nExecStart=" + std::string(execStart) + "\n");
  }

  testkit::HalyardHome home_;
  fs::path record_path_ = home_.path() / "record";
  testkit::ScopedEnv record_{helper_env::record, record_path_.c_str()};
  testkit::FakeClock clock_;
  PacedClock paced_{clock_};
  PacedClock slowPaced_{clock_, 10};
  testkit::ManualExecutor main_{clock_};
  testkit::FakeSecretStore secrets_;
  FixedHardwareProbe hardware_{MachineFacts{MachineFacts::System::linux, MachineFacts::Processor::x86_64, false,
                                            int64_t{32} << 30}};
  HelperManager::Options options_;
  ThreadWorkers threads_{8};
  testkit::QueuedWorkers queued_;
  std::unique_ptr<HelperManager> manager_;  // last: goes before the workers its tasks run on
};

}  // namespace halyard
