#pragma once
// The persona sprite: one scene of a list at a time, each a loop of frame pictures, all a pure
// function of the wall clock. It repaints on a timer at the first scene's frame interval
// (other scenes' frames are then skipped or repeated), or holds frame 0 of the scene of the
// moment it was built when motion is reduced. The timer rests while the sprite is hidden.

#include <QTimer>
#include <QWidget>

#include <optional>
#include <vector>

#include "halyard/ui/bramble/bramble_scene.h"

namespace halyard {

class BrambleSprite final : public QWidget {
  Q_OBJECT

 public:
  // The idle scenes, 45 s each.
  explicit BrambleSprite(std::optional<double> height = std::nullopt, QWidget* parent = nullptr);
  // An empty list shows thinking.
  BrambleSprite(std::vector<bramble::Scene> scenes, double dwell, std::optional<double> height = std::nullopt,
                QWidget* parent = nullptr);
  BrambleSprite(bramble::Scene scene, std::optional<double> height = std::nullopt, QWidget* parent = nullptr);

  // Rebuilds the sprite with other scenes (an unchanged list keeps it as it is).
  void setScenes(std::vector<bramble::Scene> scenes, double dwell);

  bramble::Scene shownScene() const { return scene_; }
  int shownFrame() const { return frame_; }
  const std::vector<bramble::Scene>& scenes() const { return scenes_; }
  // The repaint period in milliseconds; 0 while motion is reduced.
  int redrawInterval() const { return animated_ ? timer_.interval() : 0; }
  // Whether the repaint timer is running now.
  bool isTicking() const { return timer_.isActive(); }
  // Takes the clock's time now, as the timer does.
  void tick();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void rebuild();

  std::vector<bramble::Scene> scenes_;
  double dwell_;
  std::optional<double> height_;
  bramble::Scene scene_ = bramble::Scene::thinking;
  int frame_ = 0;
  bool animated_ = false;
  QTimer timer_;
};

}  // namespace halyard
