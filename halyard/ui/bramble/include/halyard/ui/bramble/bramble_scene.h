#pragma once
// The persona sprite's scenes and the wall clock that drives them. Every sprite is a pure
// function of the time, so two sprites with the same scene list show the same frame at the
// same moment, and scenes change at whole multiples of the dwell after the reference date.

#include <array>
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halyard::bramble {

enum class Scene {
  thinking, typing, indexing, perusing, sifting, peering, venturing, noting, recalling, tinkering,
  pipe, fireside, tipping, toasting, stamping, stretching, whistling, reading, brushing, chess,
};

struct SceneTraits {
  Scene scene;
  std::string_view name;   // the case name, e.g. "stretching"
  int frames;
  double frameInterval;    // seconds per frame
  std::string_view label;  // what a screen reader says
};

inline constexpr size_t kSceneCount = 20;
const std::array<SceneTraits, kSceneCount>& allScenes();
const SceneTraits& traits(Scene scene);

// "Bramble", the scene's name with a capital first letter, and the frame number from 0.
std::string frameName(Scene scene, int frame);
// The persona's still picture, shown while he rests.
inline constexpr std::string_view kHeroImage = "BrambleHero";

// whistling, reading, brushing, chess: what the persona does when nothing is asked of him.
const std::vector<Scene>& idleScenes();
inline constexpr double kIdleDwell = 45.0;
// tipping, toasting, stamping, stretching: one is picked at random after an answer.
const std::vector<Scene>& flourishes();

// Seconds since 2001-01-01 00:00:00 UTC, the reference date of every persona clock.
double referenceSeconds(std::chrono::system_clock::time_point time);

// The scene shown at `t`: scenes[(t / dwell) mod n]; an empty list counts as {thinking}.
Scene sceneAt(std::span<const Scene> scenes, double dwell, double t);
// The frame of `scene` shown at `t`.
int frameAt(Scene scene, double t);

}  // namespace halyard::bramble
