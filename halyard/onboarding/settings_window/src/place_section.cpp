/*
 * Builds the settings box for sharing the user's place and keeps it in step with the
 * PlaceProvider. The constructor makes the rows once; a user's choice goes straight to the
 * provider, whose settingsChanged and authorizationChanged signals bring redraw(), which sets the
 * pickers and shows or hides rows as place_section::layout() decides. The home area field is the
 * exception: it is filled once from the saved settings, and redraw() leaves its text alone.
 */
#include "halyard/onboarding/settings_window/place_section.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "halyard/ui/look/text_styles.h"
#include "halyard/onboarding/settings/place_section_model.h"
#include "halyard/onboarding/access_views/tour_look.h"

namespace halyard {

namespace {

// The length is passed along because a string_view need not end in a zero byte.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// A labelled row that can be hidden as a whole.
QWidget* row(std::string_view label, QWidget* field, QWidget* parent) {
  auto* line = new QWidget(parent);
  auto* layout = new QHBoxLayout(line);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new QLabel(qs(label), line));
  // Adding the field to the layout makes it a child of the new line, whatever its parent was, so
  // hiding the line hides label and field together.
  layout->addWidget(field, 1);
  return line;
}

}  // namespace

PlaceSection::PlaceSection(PlaceProvider& provider, const Defaults& defaults, QWidget* parent)
    : QGroupBox(qs(place_section::kHeader), parent), provider_(provider) {
  setObjectName(QStringLiteral("placeSection"));
  const QColor secondary = look::foreground(look::Hierarchy::secondary, palette());
  auto* column = new QVBoxLayout(this);

  sharing_ = new QComboBox(this);
  for (const auto& option : place_section::kSharingOptions) sharing_->addItem(qs(option.text));
  // activated fires for the user's pick only, not for setCurrentIndex(), so redraw() can't write
  // back through it. The combo index is also the index into kSharingOptions, so the items must be
  // added in that array's order.
  connect(sharing_, &QComboBox::activated, this,
          [this](int index) { provider_.setSharing(place_section::kSharingOptions[size_t(index)].sharing); });
  column->addWidget(row(place_section::kSharingPicker, sharing_, this));

  homeArea_ = new QLineEdit(QString::fromStdString(PlaceSettings::load(defaults).homeArea), this);
  homeArea_->setPlaceholderText(qs(place_section::kHomeAreaPrompt));
  // Only the user's edits: each keystroke, untrimmed, an emptied field included.
  connect(homeArea_, &QLineEdit::textEdited, this,
          [this](const QString& text) { provider_.setHomeArea(text.toStdString()); });
  homeAreaRow_ = row(place_section::kHomeArea, homeArea_, this);
  column->addWidget(homeAreaRow_);

  precision_ = new QComboBox(this);
  for (PlaceDetail detail : place_section::kDetailOptions) precision_->addItem(qs(label(detail)));
  connect(precision_, &QComboBox::activated, this,
          [this](int index) { provider_.setDetail(place_section::kDetailOptions[size_t(index)]); });
  precisionRow_ = row(place_section::kPrecisionPicker, precision_, this);
  column->addWidget(precisionRow_);

  blocked_ = new QWidget(this);
  auto* blockedRow = new QHBoxLayout(blocked_);
  blockedRow->setContentsMargins(0, 0, 0, 0);
  blockedRow->addWidget(symbolLabel(QStringLiteral("exclamationmark.triangle"), 12, secondary, blocked_), 0,
                        Qt::AlignTop);
  auto* blockedText = new QLabel(qs(place_section::kBlocked), blocked_);
  blockedText->setWordWrap(true);
  blockedText->setFont(look::font(look::TextStyle::callout));
  blockedText->setStyleSheet(QStringLiteral("color: %1;").arg(secondary.name(QColor::HexArgb)));
  blockedRow->addWidget(blockedText, 1);
  column->addWidget(blocked_);

  footer_ = new QLabel(this);
  footer_->setObjectName(QStringLiteral("placeFooter"));
  footer_->setWordWrap(true);
  footer_->setFont(look::font(look::TextStyle::caption));
  footer_->setStyleSheet(QStringLiteral("color: %1;").arg(secondary.name(QColor::HexArgb)));
  column->addWidget(footer_);

  connect(&provider_, &PlaceProvider::settingsChanged, this, &PlaceSection::redraw);
  connect(&provider_, &PlaceProvider::authorizationChanged, this, &PlaceSection::redraw);
  // The first call has to wait until the pickers, rows and labels it works on have been made.
  redraw();
}

void PlaceSection::redraw() {
  const PlaceSettings& settings = provider_.settings();
  const auto shown = place_section::layout(settings, provider_.isBlocked());
  const QSignalBlocker quietSharing(sharing_);
  const QSignalBlocker quietPrecision(precision_);
  // A sharing value that matches no option leaves the picker where it stands.
  for (size_t i = 0; i < place_section::kSharingOptions.size(); ++i)
    if (place_section::kSharingOptions[i].sharing == settings.sharing) sharing_->setCurrentIndex(int(i));
  // Tied to the order of kDetailOptions: city must be its second entry. City selects index 1, and
  // any other detail selects index 0.
  precision_->setCurrentIndex(settings.detail == PlaceDetail::city ? 1 : 0);
  homeAreaRow_->setVisible(shown.homeArea);
  precisionRow_->setVisible(shown.precision);
  blocked_->setVisible(shown.blockedLabel);
  footer_->setText(QString::fromStdString(shown.footer));
}

}  // namespace halyard
