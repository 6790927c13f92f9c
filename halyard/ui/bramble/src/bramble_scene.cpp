/*
 * Holds the scene table and turns a time into a scene and a frame. Both lookups divide the time by
 * a step length and wrap the step count into a list, so no sprite keeps state between draws. Scene
 * values double as table indexes, which a startup check enforces. Callers get their time from
 * referenceSeconds, so that all sprites count from the same zero.
 */
#include "halyard/ui/bramble/bramble_scene.h"

#include <cmath>
#include <cstdlib>
#include <cstdint>

namespace halyard::bramble {

// A local static is built on first use, so the order check below can read it during static
// initialization. Rows follow the enum, and both frames and frameInterval must stay above zero
// because frameAt divides by them.
const std::array<SceneTraits, kSceneCount>& allScenes() {
  static const std::array<SceneTraits, kSceneCount> table{{
      {Scene::thinking, "thinking", 3, 0.4, "Bramble is thinking"},
      {Scene::typing, "typing", 2, 0.4, "Bramble is writing"},
      {Scene::indexing, "indexing", 3, 0.4, "Bramble is searching the library"},
      {Scene::perusing, "perusing", 3, 0.4, "Bramble is reading a document"},
      {Scene::sifting, "sifting", 3, 0.4, "Bramble is going through the letters"},
      {Scene::peering, "peering", 3, 0.4, "Bramble is looking at a picture"},
      {Scene::venturing, "venturing", 3, 0.55, "Bramble has gone out to the web"},
      {Scene::noting, "noting", 3, 0.4, "Bramble is writing in his ledger"},
      {Scene::recalling, "recalling", 3, 0.4, "Bramble is tying a knot to remember"},
      {Scene::tinkering, "tinkering", 3, 0.4, "Bramble is changing a setting"},
      {Scene::pipe, "pipe", 3, 0.4, "Bramble is thinking, pipe in hand"},
      {Scene::fireside, "fireside", 3, 0.4, "Bramble is thinking by the fire"},
      {Scene::tipping, "tipping", 3, 0.3, "Bramble is tipping his cap"},
      {Scene::toasting, "toasting", 3, 0.3, "Bramble is raising a tankard"},
      {Scene::stamping, "stamping", 3, 0.3, "Bramble is sealing the finished page"},
      {Scene::stretching, "stretching", 3, 0.3, "Bramble is stretching, the job done"},
      {Scene::whistling, "whistling", 3, 0.7, "Bramble is whistling"},
      {Scene::reading, "reading", 3, 0.7, "Bramble is reading a book"},
      {Scene::brushing, "brushing", 3, 0.7, "Bramble is brushing his beard"},
      {Scene::chess, "chess", 3, 0.7, "Bramble is playing chess against himself"},
  }};
  return table;
}

namespace {
// The table is indexed by the enum: a row out of place is caught at the first call.
[[maybe_unused]] const bool kTableInOrder = [] {
  for (size_t i = 0; i < kSceneCount; ++i) {
    if (static_cast<size_t>(allScenes()[i].scene) != i) std::abort();
  }
  return true;
}();

// The cast cuts toward zero: -46 / 45 gives -1, and -1 / 45 gives 0.
int64_t floorDiv(double t, double step) { return static_cast<int64_t>(t / step); }

// The remainder takes the sign of k, so negative steps are shifted up: k = -1 with n = 4 gives 3.
// n must not be 0.
size_t wrap(int64_t k, size_t n) {
  const int64_t m = k % static_cast<int64_t>(n);
  return static_cast<size_t>(m < 0 ? m + static_cast<int64_t>(n) : m);
}
}  // namespace

const SceneTraits& traits(Scene scene) { return allScenes()[static_cast<size_t>(scene)]; }

std::string frameName(Scene scene, int frame) {
  std::string name(traits(scene).name);
  // Works for a lower-case ASCII first letter, which each name in the table has.
  name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return "Bramble" + name + std::to_string(frame);
}

// Order matters: at kIdleDwell a full round takes 4 × 45 = 180 seconds.
const std::vector<Scene>& idleScenes() {
  static const std::vector<Scene> scenes{Scene::whistling, Scene::reading, Scene::brushing, Scene::chess};
  return scenes;
}

const std::vector<Scene>& flourishes() {
  static const std::vector<Scene> scenes{Scene::tipping, Scene::toasting, Scene::stamping, Scene::stretching};
  return scenes;
}

double referenceSeconds(std::chrono::system_clock::time_point time) {
  // Seconds from the Unix epoch to the reference date; earlier times come out negative, which
  // wrap() copes with.
  constexpr double kUnixToReference = 978307200.0;
  return std::chrono::duration<double>(time.time_since_epoch()).count() - kUnixToReference;
}

Scene sceneAt(std::span<const Scene> scenes, double dwell, double t) {
  // Must come before wrap(), which would otherwise take a remainder by zero.
  if (scenes.empty()) return Scene::thinking;
  if (scenes.size() == 1) return scenes.front();
  return scenes[wrap(floorDiv(t, dwell), scenes.size())];
}

int frameAt(Scene scene, double t) {
  const SceneTraits& s = traits(scene);
  // Venturing at 1.7: 1.7 / 0.55 is cut to 3, and 3 mod 3 gives frame 0.
  return static_cast<int>(wrap(floorDiv(t, s.frameInterval), static_cast<size_t>(s.frames)));
}

}  // namespace halyard::bramble
