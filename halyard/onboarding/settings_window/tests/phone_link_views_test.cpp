/*
 * Takes the indicator and the banner through one phone's states: not paired, paired, connected,
 * thinking, writing and quiet again. The tests push events into the fixture's monitor, which both
 * widgets follow, and read back texts, visibility and the sprite's scenes. Time moves when a test
 * advances the fixture's main_ and pumps it, so the two-minute limit is crossed without waiting.
 */
#include "halyard/onboarding/settings_window/phone_link_views.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include "devices_fixture.h"
#include "halyard/ui/bramble_view/bramble_sprite.h"
#include "testkit/halyard/widget_app.h"

namespace halyard {
namespace {

using namespace std::chrono_literals;
using Form = IndicatorLook::Form;

class PhoneLinkViewsTest : public ::testing::Test, protected DevicesFixture {
 protected:
  // Qt needs its application object before the first widget is constructed, and the test bodies
  // build widgets straight away.
  PhoneLinkViewsTest() { testkit::widgetApp(); }

  SettingsRouter router_;
  int opened_ = 0;
};

TEST_F(PhoneLinkViewsTest, IndicatorFollowsTheLinkAndOpensDevices) {
  PhoneLinkIndicator indicator({monitor_, clock_, router_, [this] { ++opened_; }});
  indicator.show();
  EXPECT_EQ(indicator.toolTip(), QStringLiteral("No phone paired yet — click to pair one"));
  EXPECT_EQ(indicator.accessibleName(), QStringLiteral("No phone paired. Open pairing."));

  pairStored();
  EXPECT_EQ(indicator.toolTip(), QStringLiteral("Ann's phone is paired but hasn't connected to this computer yet"));
  monitor_.connectionOpened("Ann's phone");
  EXPECT_EQ(indicator.look().form, Form::connectedDot);
  EXPECT_EQ(indicator.toolTip(), QStringLiteral("Ann's phone is connected"));
  monitor_.requestBegan();
  EXPECT_EQ(indicator.look().title, "Thinking for phone");
  auto* sprite = indicator.findChild<BrambleSprite*>();
  ASSERT_TRUE(sprite);
  EXPECT_TRUE(sprite->isVisibleTo(&indicator));
  EXPECT_EQ(sprite->scenes(), std::vector{bramble::Scene::thinking});
  monitor_.beginWriting();
  EXPECT_EQ(sprite->scenes(), std::vector{bramble::Scene::typing});
  EXPECT_EQ(indicator.accessibleName(), QStringLiteral("Answering Ann's phone. Open device settings."));
  monitor_.endRequest();
  monitor_.connectionClosed();
  EXPECT_EQ(indicator.look().form, Form::connectedDot);  // heard from just now

  // Once the link closes the dot is held for two minutes: at exactly 120 s it still stands, at
  // 120.5 s the label takes over, and the tooltip gives that age in whole minutes as 2.
  main_.advance(120s);
  pump();
  EXPECT_EQ(indicator.look().form, Form::connectedDot);
  main_.advance(500ms);
  pump();
  EXPECT_EQ(indicator.look().form, Form::labelled);
  EXPECT_EQ(indicator.toolTip(), QStringLiteral("Ann's phone last asked something 2 minutes ago"));

  QTest::mouseClick(&indicator, Qt::LeftButton);
  EXPECT_EQ(router_.tab(), SettingsRouter::Tab::devices);
  EXPECT_EQ(opened_, 1);
}

TEST_F(PhoneLinkViewsTest, BannerTakesNoSpaceOutsideWorking) {
  QWidget column;
  auto* layout = new QVBoxLayout(&column);
  auto* banner = new PhoneWorkBanner(monitor_);
  // The layout hands the banner to column, which deletes it with itself, so the test does not free
  // it.
  layout->addWidget(banner);
  column.show();
  EXPECT_FALSE(banner->isVisible());
  pairStored();
  monitor_.connectionOpened("Ann's phone");
  EXPECT_FALSE(banner->isVisible());

  monitor_.requestBegan();
  EXPECT_TRUE(banner->isVisible());
  auto* sprite = banner->findChild<BrambleSprite*>();
  // Looks the label up anew at each call and takes the first one found, so the title has to stay
  // the banner's first label.
  auto title = [&] { return banner->findChildren<QLabel*>().front()->text(); };
  EXPECT_EQ(title(), QStringLiteral("Thinking about a question from Ann's phone"));
  EXPECT_EQ(sprite->scenes(), std::vector{bramble::Scene::thinking});
  monitor_.beginWriting();
  EXPECT_EQ(title(), QStringLiteral("Writing an answer for Ann's phone"));
  EXPECT_EQ(sprite->scenes(), std::vector{bramble::Scene::typing});
  monitor_.endRequest();
  EXPECT_FALSE(banner->isVisible());
}

}  // namespace
}  // namespace halyard
