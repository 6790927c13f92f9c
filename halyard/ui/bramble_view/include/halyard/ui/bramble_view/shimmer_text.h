#pragma once
// A phrase in the callout font and secondary colour with a bright band sweeping through its
// letters every 2.1 s of wall-clock time, so every shimmering text on screen sweeps in step.
// It repaints at most 30 times a second, only while the band is over the text, only the
// strip the band leaves and enters, and never while the widget is hidden.

#include <QString>
#include <QTimer>
#include <QWidget>

namespace halyard {

class ShimmerText final : public QWidget {
  Q_OBJECT

 public:
  explicit ShimmerText(QString text = {}, QWidget* parent = nullptr);

  void setText(const QString& text);
  const QString& text() const { return text_; }
  // Whether the text sweeps while shown (motion not reduced).
  bool isAnimated() const { return animated_; }
  // Whether the sweep's timer is running now (resting between two sweeps counts).
  bool isTicking() const { return timer_.isActive(); }
  // One step of the animation clock, as the timer takes it; true when it repainted.
  bool tick();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void startSweep();

  QString text_;
  QTimer timer_;
  bool animated_;
  double sweepTime_;  // the clock's time the band is drawn at
  bool bandShown_ = true;
  QRect bandArea_;  // what the last tick's band covered
};

}  // namespace halyard
