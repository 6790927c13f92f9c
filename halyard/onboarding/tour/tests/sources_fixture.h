#pragma once
// The app's settings store and access monitor over the temporary home, for the steps that
// choose the sources. The monitor's probe answers `readable`; probes run when the test settles.

#include <deque>
#include <memory>

#include "halyard/base/catalog/model_catalog.h"
#include "halyard/onboarding/permissions/permission_monitor.h"
#include "halyard/base/settings/settings_store.h"
#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/fake_helper_control.h"
#include "testkit/halyard/fake_secret_store.h"
#include "testkit/halyard/manual_executor.h"
#include "testkit/halyard/queued_workers.h"
#include "tour_fixture.h"

namespace halyard {

class SourcesFixture : public TourFixture {
 protected:
  SettingsStore& store() {
    if (!store_)
      store_ = std::make_unique<SettingsStore>(
          SettingsStore::Services{home_.paths(), secrets_, hardware_, helpers_, bus_, main_});
    return *store_;
  }

  PermissionMonitor& permissions() {
    if (!permissions_) {
      permissions_ = std::make_unique<PermissionMonitor>(PermissionMonitor::Services{
          home_.paths(), bus_, main_, workers_, [this](std::string_view s) { etlStarts_.emplace_back(s); },
          [this](const std::filesystem::path&) {
            ++probes_;
            return readable_;
          }});
    }
    return *permissions_;
  }

  // A message database where courier's config.toml says it is.
  void messageDatabase() {
    const auto path = home_.write("messages/chat.db", "SQLite format 3");
    home_.write(".local/share/courier/config.toml", "[source]\ndatabase_path = \"" + path.string() + "\"\n");
  }

  // The monitor's state after a probe that answers `readable`.
  void probeAnswers(bool readable) {
    readable_ = readable;
    permissions().refresh();
    settle();
  }

  void settle() {
    while (workers_.drain() + main_.runPending() + helpers_.finishSetEngine() > 0) {
    }
  }

  testkit::FakeSecretStore secrets_;
  FixedHardwareProbe hardware_{{MachineFacts::System::linux, MachineFacts::Processor::x86_64, false,
                                32 * ModelCatalog::GiB}};
  testkit::FakeHelperControl helpers_;
  testkit::FakeClock clock_;
  testkit::ManualExecutor main_{clock_};
  testkit::QueuedWorkers workers_;
  bool readable_ = false;
  int probes_ = 0;
  std::vector<std::string> etlStarts_;
  std::unique_ptr<SettingsStore> store_;
  std::unique_ptr<PermissionMonitor> permissions_;
};

}  // namespace halyard
