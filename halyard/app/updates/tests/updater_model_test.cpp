/*
 * Drives the model with a fake updater and a hand-run executor, so a report stays pending until
 * `runPending()` and the state on both sides of that call can be checked.
 */
#include "halyard/app/updates/updater_model.h"

#include <gtest/gtest.h>

#include <thread>

#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/fake_updater.h"
#include "testkit/halyard/manual_executor.h"

namespace halyard {
namespace {

using testkit::FakeUpdater;

TEST(UpdaterModelTest, DisabledUntilTheFirstReportReachesTheMainThread) {
  testkit::FakeClock clock;
  testkit::ManualExecutor main{clock};
  FakeUpdater updater;
  UpdaterModel model(updater, main);
  int changes = 0;
  QObject::connect(&model, &UpdaterModel::canCheckChanged, [&] { ++changes; });

  model.checkForUpdates();
  EXPECT_EQ(updater.checks, 0);
  // Reported from another thread, and joined, so the report is surely posted before the flag is
  // read.
  std::thread([&] { updater.handler(true); }).join();
  EXPECT_FALSE(model.canCheck());  // not yet on the main thread
  main.runPending();
  EXPECT_TRUE(model.canCheck());

  // Each report mirrors the updater's; each press while enabled starts exactly one check.
  const struct {
    bool report;
    int checksAfterPress;
  } steps[] = {{true, 1}, {false, 1}, {true, 2}};
  for (const auto& step : steps) {
    updater.handler(step.report);
    main.runPending();
    EXPECT_EQ(model.canCheck(), step.report);
    model.checkForUpdates();
    EXPECT_EQ(updater.checks, step.checksAfterPress);
  }
  // The first report and the steps' false and final true each flip the flag; the repeated true
  // does not, hence 3.
  EXPECT_EQ(changes, 3);
}

TEST(UpdaterModelTest, ThePackageManagerNeverEnablesTheItem) {
  testkit::FakeClock clock;
  testkit::ManualExecutor main{clock};
  PackageManagerUpdater updater;
  UpdaterModel model(updater, main);
  // Gives a report the chance to arrive before its absence is checked.
  main.runPending();
  EXPECT_FALSE(model.canCheck());
}

}  // namespace
}  // namespace halyard
