#pragma once
// The line an answer shows before its first words: the sprite acting out the current work
// and a phrase in the persona's voice that changes every 3 s on the wall clock, shimmering.
// Its timers rest while it is hidden.

#include <QTimer>
#include <QWidget>

#include <cstdint>

#include "halyard/ui/bramble/bramble_work.h"

namespace halyard {

class BrambleSprite;
class ShimmerText;

class WorkingLine final : public QWidget {
  Q_OBJECT

 public:
  // Any seed: its absolute value modulo 977 is kept.
  WorkingLine(BrambleWork work, int64_t seed, QWidget* parent = nullptr);

  void setWork(const BrambleWork& work);
  const BrambleWork& work() const { return work_; }
  int64_t seed() const { return seed_; }
  QString phrase() const;
  // Takes the phrase of the clock's time now, as the timer does at every 3 s boundary.
  void refresh();

  const BrambleSprite& sprite() const { return *sprite_; }
  const ShimmerText& shimmer() const { return *shimmer_; }
  // Whether the phrase timer is running now.
  bool isTicking() const { return timer_.isActive(); }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void armTimer();

  BrambleWork work_;
  int64_t seed_;
  BrambleSprite* sprite_;
  ShimmerText* shimmer_;
  QTimer timer_;
};

}  // namespace halyard
