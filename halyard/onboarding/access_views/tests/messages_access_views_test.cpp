/*
 * Checks when the banner shows and that the buttons of the banner and the panel run their
 * callbacks. A real PermissionMonitor runs over a temporary home, with the file's readability
 * answered by a flag. A test sets that flag through answer(), which also runs the monitor's queued
 * work to its end.
 */
#include "halyard/onboarding/access_views/messages_access_views.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "halyard/base/settings/app_files.h"
#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/halyard_home.h"
#include "testkit/halyard/manual_executor.h"
#include "testkit/halyard/widget_app.h"
#include "testkit/halyard/queued_workers.h"

namespace halyard {
namespace {

class MessagesAccessViewsTest : public ::testing::Test {
 protected:
  MessagesAccessViewsTest() {
    // Qt needs an application object before any widget is created, and the tests create theirs
    // after this.
    testkit::widgetApp();
    const auto path = home_.write("messages/chat.db", "SQLite format 3");
    // Points the settings at the database file written above.
    home_.write(".local/share/courier/config.toml", "[source]\ndatabase_path = \"" + path.string() + "\"\n");
  }

  void answer(bool readable) {
    readable_ = readable;
    monitor_.refresh();
    // Work on one queue may add work to the other, so both are run until a pass finds nothing in
    // either.
    while (workers_.drain() + main_.runPending() > 0) {
    }
  }

  QPushButton* button(QWidget& widget, const char* title) {
    for (auto* b : widget.findChildren<QPushButton*>())
      if (b->text() == QString::fromUtf8(title)) return b;
    return nullptr;
  }

  testkit::HalyardHome home_;
  EventBus bus_;
  testkit::FakeClock clock_;
  testkit::ManualExecutor main_{clock_};
  testkit::QueuedWorkers workers_;
  bool readable_ = false;
  // The callback reads readable_ on each call, so a changed flag counts from the next refresh.
  PermissionMonitor monitor_{{home_.paths(), bus_, main_, workers_, {}, [this](const std::filesystem::path&) {
                                return readable_;
                              }}};
  int opened_ = 0;
};

TEST_F(MessagesAccessViewsTest, TheBannerShowsOnlyWhileBlocked) {
  MessagesAccessBanner banner(monitor_, [this] { ++opened_; });
  // Nothing has been checked yet, so the banner starts hidden.
  EXPECT_TRUE(banner.isHidden());
  answer(false);
  EXPECT_FALSE(banner.isHidden());
  QTest::mouseClick(button(banner, MessagesAccessBanner::kGrant), Qt::LeftButton);
  EXPECT_EQ(opened_, 1);
  answer(true);
  EXPECT_TRUE(banner.isHidden());
  AppSettings off;
  off.imessageEnabled = false;
  off.save(home_.paths());
  // The file is unreadable again, which showed the banner earlier; now the saved setting keeps it
  // hidden.
  answer(false);  // indexing off: unknown, whatever the file
  EXPECT_TRUE(banner.isHidden());
}

TEST_F(MessagesAccessViewsTest, ThePanelOpensTheDatabaseFolder) {
  FullDiskAccessPanel panel([this] { ++opened_; });
  QStringList texts;
  for (auto* label : panel.findChildren<QLabel*>()) texts << label->text();
  for (const char* text : {FullDiskAccessPanel::kHeadline, FullDiskAccessPanel::kExplanation,
                           FullDiskAccessPanel::kStepOne, FullDiskAccessPanel::kStepTwo, FullDiskAccessPanel::kWaiting})
    EXPECT_TRUE(texts.contains(QString::fromUtf8(text))) << text;
  QTest::mouseClick(button(panel, FullDiskAccessPanel::kOpenFolder), Qt::LeftButton);
  EXPECT_EQ(opened_, 1);
}

}  // namespace
}  // namespace halyard
