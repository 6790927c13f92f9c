/*
 * Builds a stack of two pages, one for pairing and one for the paired phone, and picks between
 * them each time the model signals a change. User actions go to the model and come back as that
 * signal, so the widgets follow the model's state instead of changing themselves. The confirmation
 * dialog works the same way: a flag in the model opens and closes it. The model owns the session
 * that the pairing view uses, which fixes the order of teardown.
 */
#include "halyard/onboarding/settings_window/devices_tab.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QShowEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "halyard/ui/bramble_view/bramble_sprite.h"
#include "halyard/ui/look/text_styles.h"
#include "halyard/onboarding/access_views/tour_look.h"

#include "connected_dot.h"

namespace halyard {

namespace {

// The length is passed along because a string_view need not end in a null character.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// HexArgb keeps the alpha of the colour, which the plain name() would drop. The palette is read at
// the call, so the returned string holds a fixed colour.
QString secondaryStyle(const QWidget* widget) {
  return QStringLiteral("color: %1;").arg(
      look::foreground(look::Hierarchy::secondary, widget->palette()).name(QColor::HexArgb));
}

}  // namespace

DevicesTab::DevicesTab(Services services, QWidget* parent)
    : QWidget(parent), model_(std::make_unique<DevicesModel>(services.model)), account_(services.account) {
  setObjectName(QStringLiteral("devicesTab"));
  auto* column = new QVBoxLayout(this);
  pages_ = new QStackedWidget(this);
  // Both pages exist before the first redraw, which writes into the paired page's labels. They are
  // built without a parent; addWidget hands them to the stack.
  pairingPage_ = buildPairingPage();
  pairedPage_ = buildPairedPage();
  pages_->addWidget(pairingPage_);
  pages_->addWidget(pairedPage_);
  column->addWidget(pages_);
  column->addStretch(1);
  connect(model_.get(), &DevicesModel::changed, this, &DevicesTab::redraw);
  // The signal reports later changes only, so the starting state is drawn by hand.
  redraw();
}

// By default the members would go before the child widgets, which the QWidget base deletes last.
// The view's destructor would then write to a session already destroyed with model_.
DevicesTab::~DevicesTab() {
  // The pairing view goes first: it unhooks itself from the session the model owns.
  delete pages_;
}

QWidget* DevicesTab::buildPairingPage() {
  auto* section = new QGroupBox(qs(DevicesModel::kPairHeader));
  section->setObjectName(QStringLiteral("pairSection"));
  auto* layout = new QVBoxLayout(section);
  pairingView_ = new PairingPhaseView(model_->session(), account_, section);
  layout->addWidget(pairingView_);
  return section;
}

// Lays out the fixed parts. The status, name and date labels stay empty until redraw fills them.
QWidget* DevicesTab::buildPairedPage() {
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  auto* section = new QGroupBox(qs(DevicesModel::kPairedHeader), page);
  section->setObjectName(QStringLiteral("pairedSection"));
  auto* rows = new QFormLayout(section);

  auto* status = new QWidget(section);
  auto* statusRow = new QHBoxLayout(status);
  statusRow->setContentsMargins(0, 0, 0, 0);
  statusRow->setSpacing(6);
  dot_ = new ConnectedDot(status);
  sprite_ = new BrambleSprite({bramble::Scene::thinking}, 3, 16, status);
  statusText_ = new QLabel(status);
  statusText_->setObjectName(QStringLiteral("linkStatus"));
  statusRow->addWidget(dot_, 0, Qt::AlignVCenter);
  statusRow->addWidget(sprite_, 0, Qt::AlignVCenter);
  statusRow->addWidget(statusText_, 1);
  rows->addRow(qs(DevicesModel::kStatus), status);

  auto* phone = new QWidget(section);
  auto* phoneRow = new QHBoxLayout(phone);
  phoneRow->setContentsMargins(0, 0, 0, 0);
  phoneRow->addWidget(symbolLabel(QStringLiteral("iphone"), 16, {}, phone), 0, Qt::AlignVCenter);
  auto* names = new QVBoxLayout;
  names->setSpacing(2);
  phoneName_ = new QLabel(phone);
  // The name comes from outside, so it is kept from being read as rich text: a name like <b>x</b>
  // shows with its tags.
  phoneName_->setTextFormat(Qt::PlainText);
  pairedAt_ = new QLabel(phone);
  pairedAt_->setFont(look::font(look::TextStyle::caption));
  pairedAt_->setStyleSheet(secondaryStyle(pairedAt_));
  names->addWidget(phoneName_);
  names->addWidget(pairedAt_);
  phoneRow->addLayout(names, 1);
  unpair_ = new QPushButton(qs(DevicesModel::kUnpairButton), phone);
  unpair_->setObjectName(QStringLiteral("unpair"));
  unpair_->setStyleSheet(QStringLiteral("color: #d70015;"));
  // The click only asks. The dialog appears once the model's change reaches followConfirmation.
  connect(unpair_, &QPushButton::clicked, model_.get(), &DevicesModel::askToUnpair);
  phoneRow->addWidget(unpair_, 0, Qt::AlignVCenter);
  rows->addRow(phone);
  column->addWidget(section);

  auto* footer = new QLabel(qs(DevicesModel::kPairedFooter), page);
  footer->setWordWrap(true);
  footer->setFont(look::font(look::TextStyle::caption));
  footer->setStyleSheet(secondaryStyle(footer));
  column->addWidget(footer);
  return page;
}

bool DevicesTab::showsPairedSection() const { return pages_->currentWidget() == pairedPage_; }

void DevicesTab::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous show events come from the window system, for example when a minimised window
  // returns, and do not count as showing the tab anew.
  if (!event->spontaneous()) model_->shown();
}

void DevicesTab::redraw() {
  const auto& paired = model_->paired();
  // Switching pages hides the pairing view (its attempt ends) or shows it (a new one starts).
  pages_->setCurrentWidget(paired ? pairedPage_ : pairingPage_);
  if (paired) {
    const LinkStatus status = model_->status();
    // Dot and sprite exclude each other, and with lastContact both are hidden and the text alone
    // remains, dimmed. The empty style sheet for other kinds takes back an earlier dimming.
    dot_->setVisible(status.kind == LinkStatus::Kind::connected);
    sprite_->setVisible(status.kind == LinkStatus::Kind::working);
    statusText_->setText(QString::fromStdString(status.text));
    statusText_->setStyleSheet(status.kind == LinkStatus::Kind::lastContact ? secondaryStyle(statusText_) : QString());
    phoneName_->setText(QString::fromStdString(paired->name));
    pairedAt_->setText(QString::fromStdString(pairedLine(paired->pairedAt)));
  }
  // Runs for the unpaired state too, so a dialog still open when the pairing vanishes is closed.
  followConfirmation();
}

// Compares the wanted state with the dialog that exists and acts only where they differ, so
// repeated change signals neither stack a second dialog nor close a wanted one.
void DevicesTab::followConfirmation() {
  const bool wanted = model_->confirmingUnpair() && model_->paired();
  if (wanted && !confirmation_) {
    confirmation_ = new QMessageBox(QMessageBox::Warning, QString::fromStdString(model_->unpairTitle()),
                                    QString::fromStdString(model_->unpairTitle()), QMessageBox::Cancel, this);
    confirmation_->setObjectName(QStringLiteral("unpairConfirmation"));
    confirmation_->setInformativeText(qs(DevicesModel::kUnpairMessage));
    QPushButton* unpair = confirmation_->addButton(qs(DevicesModel::kUnpairAction), QMessageBox::DestructiveRole);
    connect(confirmation_, &QMessageBox::finished, this, [this, unpair] {
      // The clicked button is read while the pointer is still set. The pointer is cleared before
      // the model is told, because the model's change may lead back into followConfirmation, which
      // must not find a finished dialog. deleteLater is needed since the dialog is still emitting
      // its signal.
      const bool confirmed = confirmation_->clickedButton() == unpair;
      confirmation_->deleteLater();
      confirmation_ = nullptr;
      // Closing the dialog in any other way keeps the pairing.
      if (confirmed)
        model_->confirmUnpair();
      else
        model_->cancelUnpair();
    });
    // open() returns at once, so the answer arrives through the finished handler above.
    confirmation_->open();
  } else if (!wanted && confirmation_) {
    // Rejecting also emits finished, and as the unpair button was not clicked, the handler takes
    // the cancel path.
    confirmation_->reject();
  }
}

}  // namespace halyard
