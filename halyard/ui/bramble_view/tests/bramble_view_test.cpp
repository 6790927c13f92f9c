/*
 * Runs the persona widgets against a hand-set clock, moving it and then calling tick or refresh in
 * place of waiting for timers. It covers the bundled pictures, the scene and frame shown at a
 * given time, the phrase line and the shimmer, and that timers run only while a widget is shown
 * and motion is allowed.
 */
#include <gtest/gtest.h>

#include <QApplication>

#include "halyard/ui/bramble_view/bramble_sprite.h"
#include "halyard/ui/bramble_view/motion.h"
#include "halyard/ui/bramble_view/shimmer_text.h"
#include "halyard/ui/bramble_view/working_line.h"
#include "testkit/halyard/widget_app.h"

namespace halyard {
namespace {

using bramble::Scene;

class BrambleViewTest : public ::testing::Test {
 protected:
  // The application must exist before any widget or pixmap is made. The clock override is never
  // restored, so it reads a static that outlives each test.
  static void SetUpTestSuite() {
    testkit::widgetApp();
    bramble::overrideClock([] { return clockNow; });
  }
  void SetUp() override {
    clockNow = 0.0;
    // A fixed false keeps the environment and the desktop out of the results and undoes a true
    // left by an earlier test.
    bramble::overrideReduceMotion(false);
  }
  static inline double clockNow = 0.0;
};

TEST_F(BrambleViewTest, EveryFrameIsBundled) {
  for (const auto& traits : bramble::allScenes()) {
    for (int frame = 0; frame < traits.frames; ++frame) {
      EXPECT_FALSE(bramble::framePixmap(traits.scene, frame).isNull()) << bramble::frameName(traits.scene, frame);
    }
  }
  EXPECT_FALSE(bramble::heroPixmap().isNull());
  // The pictures are 26 by 20 pixels, the ratio the sprite uses to get its width from its height.
  EXPECT_NEAR(bramble::heroPixmap().width() / double(bramble::heroPixmap().height()), 1.3, 0.01);
}

TEST_F(BrambleViewTest, SpriteFollowsTheClockAndHoldsStillWhenAsked) {
  BrambleSprite idle(56.0);
  // 56 times 1.3 is 72.8, rounded to 73.
  EXPECT_EQ(idle.sizeHint(), QSize(73, 56));
  EXPECT_EQ(idle.redrawInterval(), 700);
  // At 45 s a scene, 90 s begins the third idle scene; 45.5 s further down falls in the second.
  clockNow = 90.0;
  idle.tick();
  EXPECT_EQ(idle.shownScene(), Scene::brushing);
  EXPECT_EQ(idle.accessibleName(), "Bramble is brushing his beard");

  // The period stays the first scene's while a faster scene shows.
  BrambleSprite mixed({Scene::whistling, Scene::tipping}, 3.0, 24.0);
  EXPECT_EQ(mixed.redrawInterval(), 700);

  BrambleSprite typing(Scene::typing, 24.0);
  clockNow = 0.5;
  typing.tick();
  EXPECT_EQ(typing.shownFrame(), 1);
  clockNow = 0.9;
  typing.tick();
  EXPECT_EQ(typing.shownFrame(), 0);

  bramble::overrideReduceMotion(true);
  clockNow = 45.5;
  // Built after the override, because a sprite reads the motion wish only when it is built or
  // given new scenes.
  BrambleSprite still(std::nullopt);
  EXPECT_EQ(still.redrawInterval(), 0);
  EXPECT_EQ(still.shownScene(), Scene::reading);
  EXPECT_EQ(still.shownFrame(), 0);
  EXPECT_EQ(still.sizeHint(), bramble::heroPixmap().size());  // natural size without a height
}

TEST_F(BrambleViewTest, WorkingLinePhraseAndShimmer) {
  // 720 s is ten whole rotations of 24 phrases at 3 s, and the seed, minus three times 977,
  // reduces to 0, so the first phrase shows.
  clockNow = 3.0 * 24 * 10;
  WorkingLine line(BrambleWork{BrambleWork::Kind::rousing, {}}, -977 * 3);
  EXPECT_EQ(line.seed(), 0);
  EXPECT_EQ(line.phrase(), "Waking up");
  EXPECT_EQ(line.accessibleName(), "Waking up. Bramble is still working.");
  clockNow += 3.0;
  line.refresh();
  EXPECT_EQ(line.phrase(), "Finding his cap");
  line.setWork(BrambleWork::forTool("search_web"));
  EXPECT_EQ(line.sprite().scenes(), std::vector<Scene>{Scene::venturing});
  EXPECT_TRUE(line.shimmer().isAnimated());

  ShimmerText shimmer("Rummaging");
  clockNow = 0.75;
  EXPECT_TRUE(shimmer.tick());
  clockNow = 1.8;  // band gone: one clearing repaint, then none
  EXPECT_TRUE(shimmer.tick());
  clockNow = 1.9;
  EXPECT_FALSE(shimmer.tick());

  bramble::overrideReduceMotion(true);
  ShimmerText still("Rummaging");
  EXPECT_FALSE(still.isAnimated());
}

TEST_F(BrambleViewTest, NoTimerRunsWhileHidden) {
  QWidget window;
  auto* line = new WorkingLine(BrambleWork{BrambleWork::Kind::rousing, {}}, 5, &window);
  auto* sprite = new BrambleSprite(56.0, &window);
  auto ticking = [&] {
    return std::vector<bool>{line->isTicking(), line->sprite().isTicking(), line->shimmer().isTicking(),
                             sprite->isTicking()};
  };
  const std::vector<bool> all(4, true);
  const std::vector<bool> none(4, false);
  EXPECT_EQ(ticking(), none) << "never shown";
  window.show();
  EXPECT_EQ(ticking(), all);
  window.hide();
  EXPECT_EQ(ticking(), none) << "window hidden";
  window.show();
  EXPECT_EQ(ticking(), all) << "shown again";

  // Hidden on its own (the greeting's sprite under an answer), and caught up when shown.
  sprite->hide();
  EXPECT_FALSE(sprite->isTicking());
  // The clock moves while the sprite's timer rests, so showEvent has to catch up by itself.
  clockNow = 90.0;
  sprite->show();
  EXPECT_TRUE(sprite->isTicking());
  EXPECT_EQ(sprite->shownScene(), Scene::brushing);

  bramble::overrideReduceMotion(true);
  QWidget still;
  auto* shimmer = new ShimmerText("Rummaging", &still);
  auto* stillSprite = new BrambleSprite(24.0, &still);
  still.show();
  EXPECT_FALSE(shimmer->isTicking());
  EXPECT_FALSE(stillSprite->isTicking());
}

}  // namespace
}  // namespace halyard
