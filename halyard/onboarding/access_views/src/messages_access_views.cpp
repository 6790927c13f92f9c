/*
 * Builds the banner and the panel shown when the message database can't be read, and opens the
 * folder that holds it. Neither widget opens the folder itself: each runs the callback it was
 * given when its button is clicked. The banner listens to the permission monitor and shows or
 * hides itself, while the panel has no link to the monitor and leaves its visibility to its owner.
 * Child widgets and layouts belong to their parent widget, so nothing is deleted by hand.
 */
#include "halyard/onboarding/access_views/messages_access_views.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "halyard/onboarding/access_views/tour_look.h"

namespace halyard {
namespace {

const QColor kOrange(0xF0, 0x8A, 0x00);

// Makes a wrapping label from UTF-8 text, since the texts hold dashes and ellipses outside ASCII.
// The size is a step from the default font, so -2 on a 10 point font gives 8. Secondary text takes
// the palette's placeholder colour and so follows the theme.
QLabel* textLabel(const char* text, QWidget* parent, int pointDelta = 0, bool bold = false, bool secondary = false) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setWordWrap(true);
  QFont font = label->font();
  font.setPointSize(font.pointSize() + pointDelta);
  font.setBold(bold);
  label->setFont(font);
  if (secondary) label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

}  // namespace

void openMessagesDatabaseFolder(const AppPaths& paths) {
  const auto folder = PermissionMonitor::messagesDatabasePath(paths).parent_path();
  QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
}

MessagesAccessBanner::MessagesAccessBanner(PermissionMonitor& permissions, std::function<void()> openFolder,
                                           QWidget* parent)
    : QWidget(parent), permissions_(permissions) {
  // A plain child widget does not paint its palette's Window colour unless this is set, and the
  // tint below would not appear.
  setAutoFillBackground(true);
  QPalette tinted = palette();
  QColor background = kOrange;
  background.setAlphaF(0.12f);
  tinted.setColor(QPalette::Window, background);
  setPalette(tinted);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(10, 10, 10, 10);
  row->setSpacing(10);
  row->addWidget(symbolLabel("lock.shield.fill", 16, kOrange, this));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(textLabel(kTitle, this, 0, true));
  texts->addWidget(textLabel(kDetail, this, -2, false, true));
  row->addLayout(texts, 1);
  auto* grant = new QPushButton(QString::fromUtf8(kGrant), this);
  connect(grant, &QPushButton::clicked, this, [openFolder = std::move(openFolder)] {
    // Calling an empty std::function throws, so a banner made without a callback has a button that
    // does nothing.
    if (openFolder) openFolder();
  });
  row->addWidget(grant);

  connect(&permissions_, &PermissionMonitor::changed, this, &MessagesAccessBanner::follow);
  // The signal tells only of later changes, so the starting state is read once here.
  follow();
}

// Any state other than blocked hides the banner, including one that is not known yet.
void MessagesAccessBanner::follow() { setVisible(permissions_.messagesAccess() == MessagesAccess::blocked); }

FullDiskAccessPanel::FullDiskAccessPanel(std::function<void()> openFolder, QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 4, 0, 4);
  column->setSpacing(10);

  auto* headline = new QHBoxLayout;
  headline->addWidget(symbolLabel("lock.shield.fill", 13, kOrange, this));
  QLabel* title = textLabel(kHeadline, this, 0, true);
  title->setStyleSheet(QStringLiteral("color: %1;").arg(kOrange.name()));
  headline->addWidget(title, 1);
  column->addLayout(headline);
  column->addWidget(textLabel(kExplanation, this));

  auto* steps = new QVBoxLayout;
  steps->setSpacing(3);
  steps->addWidget(textLabel(kStepOne, this, 0, false, true));
  steps->addWidget(textLabel(kStepTwo, this, 0, false, true));
  column->addLayout(steps);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* open = new QPushButton(QString::fromUtf8(kOpenFolder), this);
  makeProminent(open);
  connect(open, &QPushButton::clicked, this, [openFolder = std::move(openFolder)] {
    if (openFolder) openFolder();
  });
  buttons->addWidget(open);
  buttons->addStretch();
  column->addLayout(buttons);

  auto* waiting = new QHBoxLayout;
  waiting->setSpacing(6);
  waiting->addStretch();
  auto* spinner = new QProgressBar(this);
  // An equal minimum and maximum of 0 turns the bar into Qt's busy indicator, since there is no
  // progress to measure.
  spinner->setRange(0, 0);
  spinner->setMaximumSize(40, 10);
  spinner->setTextVisible(false);
  waiting->addWidget(spinner);
  waiting->addWidget(textLabel(kWaiting, this, -2, false, true));
  waiting->addStretch();
  column->addLayout(waiting);
}

}  // namespace halyard
