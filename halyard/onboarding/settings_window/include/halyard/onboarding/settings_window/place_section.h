#pragma once
// The Sources tab's "Where You Are" section: whether and how the assistant may know where the
// user is. Every choice goes to the place provider at once; each keystroke in the home-area
// field is stored as typed. The field's text is the user's: a change made elsewhere does not
// replace it.

#include <QGroupBox>

#include "halyard/base/foundation/defaults.h"
#include "halyard/tools/place/place_provider.h"

class QComboBox;
class QLabel;
class QLineEdit;

namespace halyard {

class PlaceSection final : public QGroupBox {
  Q_OBJECT

 public:
  // The field starts from the home area stored in `defaults`.
  PlaceSection(PlaceProvider& provider, const Defaults& defaults, QWidget* parent = nullptr);

  QComboBox* sharingPicker() const { return sharing_; }
  QLineEdit* homeAreaField() const { return homeArea_; }
  QComboBox* precisionPicker() const { return precision_; }
  QWidget* blockedLabel() const { return blocked_; }
  QLabel* footer() const { return footer_; }

 private:
  void redraw();

  PlaceProvider& provider_;
  QComboBox* sharing_ = nullptr;
  QWidget* homeAreaRow_ = nullptr;
  QLineEdit* homeArea_ = nullptr;
  QWidget* precisionRow_ = nullptr;
  QComboBox* precision_ = nullptr;
  QWidget* blocked_ = nullptr;
  QLabel* footer_ = nullptr;
};

}  // namespace halyard
