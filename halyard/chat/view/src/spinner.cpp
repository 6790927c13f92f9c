/*
 * Draws a three-quarter arc that turns clockwise in 12 steps of 80 ms, just under a second a turn,
 * with the timer running only while the widget is shown.
 */
#include "halyard/chat/view/spinner.h"

#include <QPainter>

#include "halyard/ui/look/text_styles.h"

namespace halyard {

Spinner::Spinner(int side, QWidget* parent) : QWidget(parent), side_(side) {
  setFixedSize(side_, side_);
  timer_.setInterval(80);
  connect(&timer_, &QTimer::timeout, this, [this] {
    step_ = (step_ + 1) % 12;
    update();
  });
}

void Spinner::showEvent(QShowEvent*) { timer_.start(); }
void Spinner::hideEvent(QHideEvent*) { timer_.stop(); }

void Spinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // A side of 16 gives a pen of 2; a side of 8 would give 1 and is raised to 1.5.
  const qreal pen = std::max(1.5, side_ / 8.0);
  painter.setPen(QPen(look::foreground(look::Hierarchy::secondary, palette()), pen, Qt::SolidLine, Qt::RoundCap));
  const QRectF ring = QRectF(rect()).adjusted(pen, pen, -pen, -pen);
  // Qt counts sixteenths of a degree, anticlockwise, hence the minus sign: step 3 starts at -90
  // degrees.
  painter.drawArc(ring, -step_ * 30 * 16, 270 * 16);
}

}  // namespace halyard
