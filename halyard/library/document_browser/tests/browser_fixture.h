#pragma once
// A document browser over a temporary home: config.json names ~/Documents as the root (and,
// when given, quarry's service), the main thread and the workers are the test's, and the
// desktop records what it was asked to do.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "halyard/library/document_browser/document_browser_model.h"
#include "halyard/base/settings/app_files.h"
#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/fake_secret_store.h"
#include "testkit/halyard/halyard_home.h"
#include "testkit/halyard/manual_executor.h"

namespace halyard {

// Worker tasks held until the test runs them, in whatever order it picks.
class HeldWorkers final : public Workers {
 public:
  common::CancelFlag run(Task task) override {
    common::CancelFlag flag;
    tasks.emplace_back(flag, std::move(task));
    return flag;
  }
  void runAt(size_t index) {
    auto [flag, task] = std::move(tasks.at(index));
    tasks.erase(tasks.begin() + static_cast<std::ptrdiff_t>(index));
    if (!flag.cancelled()) task(flag);
  }
  void drain() {
    while (!tasks.empty()) runAt(0);
  }
  std::deque<std::pair<common::CancelFlag, Task>> tasks;
};

class RecordingDesktop : public Desktop {
 public:
  void openFile(const std::filesystem::path& file, OpenFailed failed) override {
    calls.push_back("open " + file.string());
    if (refusal && failed) failed(*refusal);
  }
  void reveal(const std::filesystem::path& item) override { calls.push_back("reveal " + item.string()); }
  void copyText(const std::string& text) override { calls.push_back("copy " + text); }
  std::vector<std::string> calls;
  std::optional<std::string> refusal;  // every open fails with this reason
};

class BrowserFixture : public ::testing::Test {
 protected:
  std::filesystem::path docs() const { return home_.path() / "Documents"; }

  void writeConfig(std::optional<std::string> documentRoot,
                   std::optional<AppConfig::Service> icloud = std::nullopt) {
    AppConfig config;
    config.inferenceURL = std::string(AppConfig::kDefaultInferenceURL);
    config.model = "quick";
    config.documentRoot = std::move(documentRoot);
    config.icloud = std::move(icloud);
    ASSERT_TRUE(config.save(home_.paths(), secrets_));
  }

  // Runs the queued worker tasks and what they post, until nothing is left.
  void settle() {
    do {
      workers_.drain();
    } while (main_.runPending() > 0 || !workers_.tasks.empty());
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : model_->entries()) out.push_back(entry.name);
    return out;
  }
  std::vector<std::string> marked() const {
    std::vector<std::string> out;
    for (const auto& entry : model_->entries())
      if (entry.indexed) out.push_back(entry.name);
    return out;
  }

  testkit::HalyardHome home_;
  testkit::FakeSecretStore secrets_;
  FixedHardwareProbe hardware_{
      MachineFacts{MachineFacts::System::linux, MachineFacts::Processor::x86_64, false, int64_t{16} << 30}};
  testkit::FakeClock clock_;
  testkit::ManualExecutor main_{clock_};
  HeldWorkers workers_;
  EventBus bus_;
  RecordingDesktop desktop_;
  DocumentBrowserModel::Lister lister_;  // set before model_ is made to replace the real one
  Desktop* desktopInUse_ = &desktop_;    // likewise
  std::unique_ptr<DocumentBrowserModel> model_;

  void makeModel() { model_ = std::make_unique<DocumentBrowserModel>(services()); }
  DocumentBrowserModel::Services services() {
    return {home_.paths(), secrets_, hardware_, workers_, main_, bus_, *desktopInUse_, lister_};
  }
};

}  // namespace halyard
