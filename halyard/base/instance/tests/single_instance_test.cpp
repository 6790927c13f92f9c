#include "halyard/base/instance/single_instance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "testkit/halyard/event_pump.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

void ensureCoreApp() {
  static int argc = 1;
  static char name[] = "halyard_single_instance_tests";
  static char* argv[] = {name, nullptr};
  if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
}

// flock claims belong to an open file, so a second claim in the same process stands for a
// second launch.
TEST(SingleInstanceTest, ASecondLaunchRaisesTheFirstAndEnds) {
  ensureCoreApp();
  testkit::TempDir dir;
  auto first = SingleInstance::claim(dir.path() / "data");
  ASSERT_NE(first, nullptr);
  int raises = 0;
  QObject::connect(first.get(), &SingleInstance::raiseRequested, [&] { ++raises; });

  EXPECT_EQ(SingleInstance::claim(dir.path() / "data"), nullptr);
  EXPECT_TRUE(testkit::pumpUntil([&] { return raises == 1; }));
  EXPECT_EQ(SingleInstance::claim(dir.path() / "data"), nullptr);
  EXPECT_TRUE(testkit::pumpUntil([&] { return raises == 2; }));

  // Once the first has quit, the next launch is the app, over the socket file the first left.
  first.reset();
  auto next = SingleInstance::claim(dir.path() / "data");
  ASSERT_NE(next, nullptr);
  int nextRaises = 0;
  QObject::connect(next.get(), &SingleInstance::raiseRequested, [&] { ++nextRaises; });
  EXPECT_EQ(SingleInstance::claim(dir.path() / "data"), nullptr);
  EXPECT_TRUE(testkit::pumpUntil([&] { return nextRaises == 1; }));
}

}  // namespace
}  // namespace halyard
