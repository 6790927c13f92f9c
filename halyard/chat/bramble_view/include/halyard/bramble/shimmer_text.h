#pragma once
// A phrase in the callout font and secondary colour with a bright band sweeping through its
// letters every 2.1 s of wall-clock time, so every shimmering text on screen sweeps in step.
// It repaints at most 30 times a second, and only while the band is over the text.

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
  // Whether the sweep runs (the timer may be resting between two sweeps).
  bool isAnimated() const { return timer_.isActive(); }
  // One step of the animation clock, as the timer takes it; true when it repainted.
  bool tick();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  QTimer timer_;
  bool bandShown_ = true;
};

}  // namespace halyard
