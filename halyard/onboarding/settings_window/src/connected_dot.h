#pragma once
// The green dot of a connected phone, 6 × 6; the Devices tab and the toolbar indicator show it.

#include <QColor>
#include <QPainter>
#include <QWidget>

namespace halyard {

class ConnectedDot final : public QWidget {
 public:
  explicit ConnectedDot(QWidget* parent) : QWidget(parent) { setFixedSize(6, 6); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(52, 199, 89));
    painter.drawEllipse(rect());
  }
};

}  // namespace halyard
