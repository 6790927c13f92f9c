/*
 * Checks the scene clock at fixed times, so no test depends on the real time. Tables of cases
 * cover slot edges, negative times and short lists, and the last test covers frame names, list
 * order and the reference date.
 */
#include <gtest/gtest.h>

#include "halyard/ui/bramble/bramble_scene.h"

namespace halyard::bramble {
namespace {

TEST(BrambleScene, SceneFollowsTheWallClock) {
  struct Case {
    std::vector<Scene> scenes;
    double dwell;
    double t;
    Scene expected;
  };
  const std::vector<Scene>& idle = idleScenes();
  // With a dwell of 45, 179.9 is still in slot 3 and 180.0 is slot 4, which wraps to 0. For -46.0
  // the quotient is cut to -1 and wraps to 3, chess. The single-scene and empty lists return
  // before any division.
  const std::vector<Case> cases{
      {idle, kIdleDwell, 0.0, Scene::whistling},
      {idle, kIdleDwell, 44.9, Scene::whistling},
      {idle, kIdleDwell, 45.0, Scene::reading},
      {idle, kIdleDwell, 90.0, Scene::brushing},
      {idle, kIdleDwell, 179.9, Scene::chess},
      {idle, kIdleDwell, 180.0, Scene::whistling},
      {idle, kIdleDwell, -1.0, Scene::whistling},   // truncation toward zero, then wrapped
      {idle, kIdleDwell, -46.0, Scene::chess},
      {{Scene::typing}, 3.0, 1e9, Scene::typing},
      {{}, 3.0, 500.0, Scene::thinking},
      {{Scene::whistling, Scene::tipping}, 3.0, 4.0, Scene::tipping},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sceneAt(c.scenes, c.dwell, c.t), c.expected) << "t=" << c.t;
  }
}

TEST(BrambleScene, FramesCycleAtTheScenesInterval) {
  struct Case {
    Scene scene;
    double t;
    int frame;
  };
  // The times lie between frame changes, not on them, so floating-point rounding can't tip a case
  // into the next frame. Typing has two frames, so 0.9 / 0.4, cut to 2, is back at frame 0.
  const std::vector<Case> cases{
      {Scene::typing, 0.1, 0}, {Scene::typing, 0.5, 1}, {Scene::typing, 0.9, 0}, {Scene::typing, 1.3, 1},
      {Scene::venturing, 0.6, 1}, {Scene::venturing, 1.2, 2}, {Scene::venturing, 1.7, 0},
      {Scene::chess, 2.0, 2}, {Scene::tipping, 0.35, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(frameAt(c.scene, c.t), c.frame) << traits(c.scene).name << " t=" << c.t;
  }
}

TEST(BrambleScene, NamesAndLists) {
  EXPECT_EQ(frameName(Scene::stretching, 0), "BrambleStretching0");
  EXPECT_EQ(frameName(Scene::typing, 1), "BrambleTyping1");
  EXPECT_EQ(traits(Scene::venturing).label, "Bramble has gone out to the web");
  // Order is compared too, not just membership.
  EXPECT_EQ(flourishes(), (std::vector<Scene>{Scene::tipping, Scene::toasting, Scene::stamping, Scene::stretching}));
  // 2001-01-01 00:00:00 UTC is the reference date.
  EXPECT_DOUBLE_EQ(referenceSeconds(std::chrono::system_clock::from_time_t(978307200 + 90)), 90.0);
}

}  // namespace
}  // namespace halyard::bramble
