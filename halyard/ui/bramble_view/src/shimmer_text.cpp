#include "halyard/ui/bramble_view/shimmer_text.h"

#include <QLinearGradient>
#include <QPainter>

#include <cmath>

#include "halyard/ui/bramble/bramble_work.h"
#include "halyard/ui/bramble_view/motion.h"
#include "halyard/ui/look/text_styles.h"

namespace halyard {

namespace {
constexpr int kFrameMilliseconds = 1000 / 30 + 1;  // at most 30 repaints a second

// The band is off the text once its leading stop has reached the trailing edge.
bool bandVisible(const ShimmerStops& stops) { return stops.leading < 1.0 && stops.trailing > 0.0; }

// The strip of the widget the band brightens: outside its stops the gradient is clear, so
// those pixels are the plain text's in every frame. A pixel of slack on each side covers the
// glyphs' antialiased edges.
QRect bandArea(const ShimmerStops& stops, int textWidth, int height) {
  if (!bandVisible(stops)) return {};
  const int left = static_cast<int>(std::floor(stops.leading * textWidth)) - 2;
  const int right = static_cast<int>(std::ceil(stops.trailing * textWidth)) + 2;
  return QRect(left, 0, right - left, height);
}
}  // namespace

ShimmerText::ShimmerText(QString text, QWidget* parent)
    : QWidget(parent), text_(std::move(text)), animated_(!bramble::reduceMotion()), sweepTime_(bramble::now()) {
  setFont(look::font(look::TextStyle::callout));
  // It takes the width its layout gives: a new phrase every few seconds must not relayout
  // the window around it (a long answer above would be measured again each time).
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  timer_.setInterval(kFrameMilliseconds);
  connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
}

// The sweep starts at the frame rate; the first tick sends it to rest if the band is away.
void ShimmerText::startSweep() {
  timer_.setSingleShot(false);
  timer_.start(kFrameMilliseconds);
}

void ShimmerText::showEvent(QShowEvent*) {
  sweepTime_ = bramble::now();
  if (animated_) startSweep();
}

void ShimmerText::hideEvent(QHideEvent*) { timer_.stop(); }

void ShimmerText::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  update();
}

bool ShimmerText::tick() {
  const double t = bramble::now();
  const bool visible = bandVisible(shimmerStops(t));
  // One last repaint clears the band after it leaves; then the timer sleeps until the next
  // sweep starts.
  if (!visible && !bandShown_) {
    if (timer_.isActive() && !timer_.isSingleShot()) {
      const double phase = std::fmod(t, kShimmerCycle);
      timer_.setSingleShot(true);
      timer_.start(static_cast<int>((kShimmerCycle - phase) * 1000) + 1);
    }
    return false;
  }
  if (timer_.isSingleShot()) startSweep();
  bandShown_ = visible;
  sweepTime_ = t;
  const QRect area = bandArea(shimmerStops(t), QFontMetrics(font()).horizontalAdvance(text_), height());
  update(area.united(bandArea_));
  bandArea_ = area;
  return true;
}

QSize ShimmerText::sizeHint() const {
  const QFontMetrics metrics(font());
  return QSize(metrics.horizontalAdvance(text_) + 2, metrics.height());
}

void ShimmerText::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(font());
  const QRect area = rect();
  painter.setPen(look::foreground(look::Hierarchy::secondary, palette()));
  painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter, text_);
  if (!animated_) return;
  // The tick's time, not the paint's: the band must stay inside the strip the tick marked.
  const ShimmerStops stops = shimmerStops(sweepTime_);
  if (!bandVisible(stops)) return;
  const int textWidth = QFontMetrics(font()).horizontalAdvance(text_);
  QLinearGradient band(0, 0, textWidth, 0);
  QColor peak = palette().color(QPalette::WindowText);
  QColor clear = peak;
  clear.setAlpha(0);
  peak.setAlphaF(0.85f);
  band.setColorAt(stops.leading, clear);
  band.setColorAt(stops.peak, peak);
  band.setColorAt(stops.trailing, clear);
  // Text drawn with a gradient pen: the highlight shows only inside the letters.
  painter.setPen(QPen(QBrush(band), 1));
  painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter, text_);
}

}  // namespace halyard
