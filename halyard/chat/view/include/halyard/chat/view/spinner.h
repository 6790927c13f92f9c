#pragma once
// A small indeterminate progress spinner: a rotating arc, repainted only while visible.

#include <QTimer>
#include <QWidget>

namespace halyard {

class Spinner final : public QWidget {
  Q_OBJECT

 public:
  explicit Spinner(int side, QWidget* parent = nullptr);
  QSize sizeHint() const override { return QSize(side_, side_); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  int side_;
  int step_ = 0;
  QTimer timer_;
};

}  // namespace halyard
