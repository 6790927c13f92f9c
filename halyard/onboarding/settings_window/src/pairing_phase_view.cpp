/*
 * Turns the session's phase into a content value and builds a page of widgets from it. The session
 * reports through its onPhase callback, which leads to redraw; the buttons call the session and
 * leave the drawing to the phase that follows. Showing the view redraws and then starts the
 * session, while hiding it cancels with the callback taken out, so the redraw on showing has to
 * catch up. The account form is part of a page, so its widget pointers are valid only as long as
 * that page is the current one.
 */
#include "halyard/onboarding/settings_window/pairing_phase_view.h"

#include <utility>

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "halyard/ui/look/text_styles.h"
#include "halyard/onboarding/access_views/tour_look.h"

namespace halyard {

namespace {

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// An indeterminate busy bar stands in for the spinner.
QWidget* spinner(bool small, QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  bar->setObjectName(QStringLiteral("spinner"));
  // An empty range of 0 to 0 puts the bar into Qt's busy mode, with no percentage.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedSize(small ? 48 : 96, small ? 6 : 8);
  return bar;
}

// Text not marked as markdown is set as plain, so characters such as * or < appear as they are.
QLabel* line(const pairing_view::Content::Line& text, QWidget* parent) {
  using Style = pairing_view::Content::LineStyle;
  auto* label = new QLabel(parent);
  label->setTextFormat(text.markdown ? Qt::MarkdownText : Qt::PlainText);
  label->setText(QString::fromStdString(text.text));
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignCenter);
  const bool secondary = text.style == Style::secondary || text.style == Style::calloutSecondary;
  // Font and colour are chosen apart: secondary gets the body font and calloutSecondary falls
  // through to callout, yet both take the secondary colour below.
  label->setFont(text.style == Style::headline  ? look::boldFont(look::TextStyle::headline)
                 : text.style == Style::secondary ? look::font(look::TextStyle::body)
                                                  : look::font(look::TextStyle::callout));
  if (secondary)
    label->setStyleSheet(QStringLiteral("color: %1;").arg(
        look::foreground(look::Hierarchy::secondary, label->palette()).name(QColor::HexArgb)));
  return label;
}

// The code is worded twice, grouped for the eye and in a spoken form that screen readers get as
// the accessible name.
QLabel* codeText(const std::string& code, QWidget* parent) {
  auto* label = new QLabel(QString::fromStdString(pairing_view::groupedCode(code)), parent);
  label->setObjectName(QStringLiteral("pairingCode"));
  QFont font = look::monospacedFont(look::TextStyle::body);
  font.setPointSizeF(40);
  font.setWeight(QFont::DemiBold);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 2);
  label->setFont(font);
  label->setAlignment(Qt::AlignCenter);
  label->setAccessibleName(QString::fromStdString(pairing_view::spokenCode(code)));
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

// Returns null when there is no symbol, and the caller then adds nothing to the column.
QLabel* symbol(pairing_view::Content::Symbol which, QWidget* parent) {
  using Symbol = pairing_view::Content::Symbol;
  switch (which) {
    case Symbol::pairedSeal: return symbolLabel(QStringLiteral("checkmark.seal.fill"), 34, QColor(52, 199, 89), parent);
    case Symbol::warning:
      return symbolLabel(QStringLiteral("exclamationmark.triangle"), 34, QColor(255, 149, 0), parent);
    case Symbol::noAccount:
      return symbolLabel(QStringLiteral("icloud.slash"), 34,
                         look::foreground(look::Hierarchy::secondary, parent->palette()), parent);
    case Symbol::none: break;
  }
  return nullptr;
}

}  // namespace

// The session is kept by reference and must outlive the view, since the destructor writes to it.
// The account may be absent.
PairingPhaseView::PairingPhaseView(PairingSession& session, std::optional<Account> account, QWidget* parent)
    : QWidget(parent), session_(session), account_(account) {
  setObjectName(QStringLiteral("pairingPhaseView"));
  auto* outer = new QHBoxLayout(this);
  outer->addStretch(1);
  body_ = new QWidget(this);
  body_->setMaximumWidth(420);
  // The stretches 1, 100 and 1 give the body nearly the whole width until it reaches 420; the
  // sides share the rest. In a row of 620, margins and spacing aside, that leaves 100 on each
  // side.
  outer->addWidget(body_, 100);
  outer->addStretch(1);
  // The layout installs itself on body_, where redraw fetches it to add each page.
  new QVBoxLayout(body_);
  // The session has a single callback slot, so this replaces whatever observer was set before.
  session_.onPhase = [this](const PairingPhase&) { redraw(); };
  redraw();
}

// The callback captures this, so leaving it in place would let the session call into a destroyed
// view.
PairingPhaseView::~PairingPhaseView() { session_.onPhase = nullptr; }

void PairingPhaseView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A minimised window comes back with the attempt it had.
  if (event->spontaneous()) return;
  // Catches up with phases that passed undrawn while the view was hidden, before the start brings
  // new ones through the callback.
  redraw();
  session_.start();
}

void PairingPhaseView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (event->spontaneous()) return;
  // The view may be hidden because its window is being destroyed, when no widget may be made:
  // the cancelled attempt's phase is drawn when the view shows again.
  auto observer = std::exchange(session_.onPhase, nullptr);
  session_.cancel();
  // The observer must go back, as nothing else sets it after construction: without it the next
  // attempt would run with its phases undrawn.
  session_.onPhase = std::move(observer);
}

void PairingPhaseView::redraw() {
  const auto next = pairing_view::content(session_.phase());
  // An unchanged content keeps its page, and with it whatever is typed in the account form. The
  // check of page_ lets the very first call build a page even if the content equals a default one.
  if (next == content_ && page_) return;
  content_ = next;
  // The content is built on a fresh page that replaces the old one at once; the old page goes
  // when the event that changed the phase (perhaps a click on one of its buttons) is done.
  if (page_) {
    page_->hide();
    page_->deleteLater();
  }
  // These pointed into the old page, which lives on until its deferred deletion. Clearing them
  // makes the accessors return null unless the form is added again below.
  server_ = user_ = password_ = nullptr;
  save_ = nullptr;
  accountError_ = nullptr;
  page_ = new QWidget(body_);
  body_->layout()->addWidget(page_);
  auto* column = new QVBoxLayout(page_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);
  // A regular spinner stands alone above the text, while the small one shares a row with the lines
  // further down.
  if (content_.spinner == pairing_view::Content::Spinner::regular)
    column->addWidget(spinner(false, page_), 0, Qt::AlignHCenter);
  if (QLabel* shown = symbol(content_.symbol, page_)) column->addWidget(shown, 0, Qt::AlignHCenter);
  if (content_.code) column->addWidget(codeText(*content_.code, page_));
  if (content_.spinner == pairing_view::Content::Spinner::small) {
    // The waiting row: a small spinner beside its line.
    auto* row = new QWidget(page_);
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(8);
    rowLayout->addWidget(spinner(true, row), 0, Qt::AlignVCenter);
    for (const auto& text : content_.lines) rowLayout->addWidget(line(text, row), 1);
    column->addWidget(row);
  } else {
    for (const auto& text : content_.lines) column->addWidget(line(text, page_));
  }
  if (content_.approve) {
    auto* approve = new QPushButton(qs(pairing_view::kApprove), page_);
    makeProminent(approve);
    approve->setMinimumHeight(32);
    connect(approve, &QPushButton::clicked, this, [this] { session_.approve(); });
    column->addWidget(approve, 0, Qt::AlignHCenter);
  }
  if (content_.tryAgain) {
    auto* again = new QPushButton(qs(pairing_view::kTryAgain), page_);
    // The old attempt is cancelled before a new one starts. Unlike in hideEvent the observer stays
    // attached, so the page holding this button may be replaced during the click.
    connect(again, &QPushButton::clicked, this, [this] {
      session_.cancel();
      session_.start();
    });
    column->addWidget(again, 0, Qt::AlignHCenter);
  }
  // Content may ask for the form, but without an account store there is nowhere to save, so it is
  // left out.
  if (content_.accountForm && account_) addAccountForm(column);
  // A child created under a parent that is already visible stays hidden until it is shown.
  page_->show();
}

// Server and user start from the stored settings. The password field starts empty, so it has to be
// typed again for each save.
void PairingPhaseView::addAccountForm(QVBoxLayout* column) {
  const WebDavAccount shown = RendezvousAccountForm::initial(account_->settings);
  auto* form = new QWidget(page_);
  form->setObjectName(QStringLiteral("rendezvousAccount"));
  auto* fields = new QFormLayout(form);
  server_ = new QLineEdit(QString::fromStdString(shown.collectionURL), form);
  server_->setPlaceholderText(qs(RendezvousAccountForm::kServerPrompt));
  user_ = new QLineEdit(QString::fromStdString(shown.user), form);
  password_ = new QLineEdit(form);
  password_->setEchoMode(QLineEdit::Password);
  fields->addRow(qs(RendezvousAccountForm::kServer), server_);
  fields->addRow(qs(RendezvousAccountForm::kUser), user_);
  fields->addRow(qs(RendezvousAccountForm::kPassword), password_);
  save_ = new QPushButton(qs(RendezvousAccountForm::kSave), form);
  save_->setDefault(true);
  fields->addRow(QString(), save_);
  accountError_ = new QLabel(form);
  accountError_->setWordWrap(true);
  accountError_->setStyleSheet(QStringLiteral("color: red;"));
  // Takes no room in the form until a save is refused.
  accountError_->hide();
  fields->addRow(QString(), accountError_);
  connect(save_, &QPushButton::clicked, this, &PairingPhaseView::saveAccount);
  connect(password_, &QLineEdit::returnPressed, this, &PairingPhaseView::saveAccount);
  column->addWidget(form);
}

// Called from the form's own widgets, so the field pointers are set. Only the server is trimmed;
// spaces in the user name or password may be meant and are passed on as typed.
void PairingPhaseView::saveAccount() {
  const WebDavAccount account{server_->text().trimmed().toStdString(), user_->text().toStdString(),
                              password_->text().toStdString()};
  // A saved account restarts the session, which redraws this view and drops the form.
  if (auto error = RendezvousAccountForm::save(account, account_->settings, account_->cloud, session_)) {
    // Touched only after a refusal, since a successful save may already have cleared this pointer
    // through redraw. The fields keep their text, and a second refusal replaces the first message.
    accountError_->setText(QString::fromStdString(*error));
    accountError_->show();
  }
}

}  // namespace halyard
