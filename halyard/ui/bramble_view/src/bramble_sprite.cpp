/*
 * Picks a scene and frame from the clock and paints that one picture. The constructors and
 * setScenes store a list and go through rebuild, which settles the motion choice and timer period;
 * from then on tick moves the state and asks for a repaint only on a change. Painting reads the
 * stored scene and frame, never the clock.
 */
#include "halyard/ui/bramble_view/bramble_sprite.h"

#include <QPainter>

#include <cmath>

#include "halyard/ui/bramble_view/motion.h"

namespace halyard {

using bramble::Scene;

namespace {
constexpr double kAspect = 1.3;  // width to height of every frame
}

BrambleSprite::BrambleSprite(std::optional<double> height, QWidget* parent)
    : BrambleSprite(bramble::idleScenes(), bramble::kIdleDwell, height, parent) {}

BrambleSprite::BrambleSprite(Scene scene, std::optional<double> height, QWidget* parent)
    : BrambleSprite(std::vector<Scene>{scene}, 3.0, height, parent) {}

BrambleSprite::BrambleSprite(std::vector<Scene> scenes, double dwell, std::optional<double> height, QWidget* parent)
    : QWidget(parent), dwell_(dwell > 0 ? dwell : 3.0), height_(height) {
  // The list is never left empty, since rebuild takes its first scene for the timer period.
  scenes_ = scenes.empty() ? std::vector<Scene>{Scene::thinking} : std::move(scenes);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  connect(&timer_, &QTimer::timeout, this, &BrambleSprite::tick);
  rebuild();
}

void BrambleSprite::setScenes(std::vector<Scene> scenes, double dwell) {
  // Replaced before the comparison, so an empty list matches a stored lone thinking scene.
  if (scenes.empty()) scenes = {Scene::thinking};
  if (scenes == scenes_ && dwell == dwell_) return;
  scenes_ = std::move(scenes);
  dwell_ = dwell > 0 ? dwell : 3.0;
  rebuild();
}

void BrambleSprite::rebuild() {
  const double t = bramble::now();
  scene_ = bramble::sceneAt(scenes_, dwell_, t);
  animated_ = !bramble::reduceMotion();
  if (!animated_) {
    timer_.stop();
    frame_ = 0;
  } else {
    frame_ = bramble::frameAt(scene_, t);
    timer_.setInterval(static_cast<int>(std::lround(bramble::traits(scenes_.front()).frameInterval * 1000)));
    // A hidden sprite only gets its period here; showEvent starts the timer.
    if (isVisible()) timer_.start();
  }
  setAccessibleName(QString::fromUtf8(bramble::traits(scene_).label.data()));
  update();
}

void BrambleSprite::tick() {
  // One reading of the clock serves both scene and frame, so they cannot disagree at a boundary.
  const double t = bramble::now();
  const Scene scene = bramble::sceneAt(scenes_, dwell_, t);
  const int frame = bramble::frameAt(scene, t);
  if (scene == scene_ && frame == frame_) return;
  if (scene != scene_) setAccessibleName(QString::fromUtf8(bramble::traits(scene).label.data()));
  scene_ = scene;
  frame_ = frame;
  update();
}

void BrambleSprite::showEvent(QShowEvent*) {
  // With motion reduced, showing keeps the scene that rebuild chose.
  if (!animated_) return;
  tick();  // catch up with the clock before the first paint
  timer_.start();
}

void BrambleSprite::hideEvent(QHideEvent*) { timer_.stop(); }

QSize BrambleSprite::sizeHint() const {
  if (!height_) return bramble::framePixmap(scene_, 0).deviceIndependentSize().toSize();
  // A height of 22 gives a width of 28.6, rounded to 29.
  return QSize(static_cast<int>(std::lround(*height_ * kAspect)), static_cast<int>(std::lround(*height_)));
}

void BrambleSprite::paintEvent(QPaintEvent*) {
  const QPixmap& pixmap = bramble::framePixmap(scene_, frame_);
  // A picture that failed to load leaves the widget blank.
  if (pixmap.isNull()) return;
  QPainter painter(this);
  // Nearest pixel: the art is pixel art and must stay sharp when scaled.
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  const QSize size = sizeHint();
  const QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
  painter.drawPixmap(target, pixmap);
}

}  // namespace halyard
