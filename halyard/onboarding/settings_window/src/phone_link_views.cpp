/*
 * Draws the phone link as a toolbar button and as a banner. Both listen to the link monitor's
 * change signal, compute a look from its state and copy that look into their child widgets. The
 * button keeps its look for paintEvent, which picks the background by it, and also computes it
 * afresh before a tooltip. A click on the button first selects the Devices tab in the router and
 * then has the settings window opened.
 */
#include "halyard/onboarding/settings_window/phone_link_views.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "halyard/ui/bramble_view/bramble_sprite.h"
#include "halyard/ui/look/text_styles.h"
#include "halyard/onboarding/access_views/tour_look.h"

#include "connected_dot.h"

namespace halyard {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }


// Replaces the highlight colour's alpha, so 0.15 gives a wash that lets the background show
// through.
QColor tint(const QPalette& palette, double opacity) {
  QColor color = palette.color(QPalette::Highlight);
  color.setAlphaF(static_cast<float>(opacity));
  return color;
}

}  // namespace

PhoneLinkIndicator::PhoneLinkIndicator(Services services, QWidget* parent)
    : QToolButton(parent), services_(std::move(services)) {
  setObjectName(QStringLiteral("phoneLinkIndicator"));
  setAutoRaise(true);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 3, 8, 3);
  row->setSpacing(5);
  // An empty placeholder that gives the first redraw a widget to replace.
  symbol_ = symbolLabel(QString(), 14, {}, this);
  dot_ = new ConnectedDot(this);
  sprite_ = new BrambleSprite({bramble::Scene::thinking}, 3, 18, this);
  title_ = new QLabel(this);
  for (QWidget* part : {static_cast<QWidget*>(symbol_), dot_, static_cast<QWidget*>(sprite_),
                        static_cast<QWidget*>(title_)}) {
    // Clicks and hovering pass through the parts to the button beneath; otherwise the labels would
    // take them.
    part->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(part, 0, Qt::AlignVCenter);
  }
  connect(this, &QToolButton::clicked, this, &PhoneLinkIndicator::open);
  connect(&services_.link, &PhoneLinkMonitor::changed, this, &PhoneLinkIndicator::redraw);
  redraw();
}

void PhoneLinkIndicator::redraw() {
  look_ = indicatorLook(services_.link.state(), services_.link.deviceName(), services_.link.lastSeen(),
                        services_.clock.wallNow());
  using Form = IndicatorLook::Form;
  const bool working = look_.form == Form::working;
  const QColor secondary = look::foreground(look::Hierarchy::secondary, palette());
  // The symbol is made anew on each redraw and takes the old one's place in the row. It needs the
  // mouse attribute again, since that was set on the label being deleted.
  auto* replacement = symbolLabel(qs(look_.symbol), 14, look_.form == Form::labelled ? secondary : QColor(), this);
  replacement->setAttribute(Qt::WA_TransparentForMouseEvents);
  layout()->replaceWidget(symbol_, replacement);
  delete symbol_;
  symbol_ = replacement;
  // Also needed to show the new label, which stays hidden when added to a visible button.
  symbol_->setVisible(!working);
  dot_->setVisible(look_.form == Form::connectedDot);
  sprite_->setVisible(working);
  if (working) sprite_->setScenes({look_.writing ? bramble::Scene::typing : bramble::Scene::thinking}, 3);
  title_->setVisible(!look_.title.empty());
  title_->setText(qs(look_.title));
  title_->setFont(working ? look::font(look::TextStyle::caption) : font());
  // While working, the empty style sheet removes the secondary colour set by an earlier look.
  title_->setStyleSheet(working ? QString() : QStringLiteral("color: %1;").arg(secondary.name(QColor::HexArgb)));
  layout()->setSpacing(working ? 6 : 5);
  setToolTip(qs(look_.tooltip));
  setAccessibleName(qs(look_.accessibility));
  // The size hint comes from the layout, whose parts have just changed, so the toolbar must ask
  // for it again. The repaint is for the background, which depends on the form.
  updateGeometry();
  update();
}

// The base class shows whatever tooltip text is set, so the redraw has to come before the event is
// passed on.
bool PhoneLinkIndicator::event(QEvent* event) {
  // The tooltip names a time relative to now: word it when it is about to show.
  if (event->type() == QEvent::ToolTip) redraw();
  return QToolButton::event(event);
}

// The button's own text and icon are unset, so the default hint would miss the child widgets.
QSize PhoneLinkIndicator::sizeHint() const { return layout()->sizeHint(); }

// While working, a tinted capsule replaces the button's usual painting; other forms keep the
// standard look.
void PhoneLinkIndicator::paintEvent(QPaintEvent* event) {
  if (look_.form != IndicatorLook::Form::working) return QToolButton::paintEvent(event);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(tint(palette(), 0.15));
  // The inset of half a pixel keeps the smoothed edge inside the widget. A button of 100 × 24
  // gives an area of 99 × 23 and a radius of 11.5, so the ends are half circles.
  const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.drawRoundedRect(area, area.height() / 2, area.height() / 2);
}

void PhoneLinkIndicator::open() {
  // Set before the window is opened, so that it comes up on Devices. With no openSettings given,
  // only the tab changes.
  services_.router.setTab(SettingsRouter::Tab::devices);
  if (services_.openSettings) services_.openSettings();
}

PhoneWorkBanner::PhoneWorkBanner(PhoneLinkMonitor& link, QWidget* parent) : QWidget(parent), link_(link) {
  setObjectName(QStringLiteral("phoneWorkBanner"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(10, 10, 10, 10);
  row->setSpacing(10);
  sprite_ = new BrambleSprite({bramble::Scene::thinking}, 3, 26, this);
  row->addWidget(sprite_, 0, Qt::AlignVCenter);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(2);
  title_ = new QLabel(this);
  title_->setFont(look::boldFont(look::TextStyle::callout));
  // The detail line is constant; redraw changes only the title and the sprite.
  detail_ = new QLabel(QString::fromUtf8(kBannerDetail.data(), qsizetype(kBannerDetail.size())), this);
  detail_->setFont(look::font(look::TextStyle::caption));
  detail_->setStyleSheet(QStringLiteral("color: %1;").arg(
      look::foreground(look::Hierarchy::secondary, palette()).name(QColor::HexArgb)));
  lines->addWidget(title_);
  lines->addWidget(detail_);
  row->addLayout(lines);
  row->addStretch(1);
  connect(&link_, &PhoneLinkMonitor::changed, this, &PhoneWorkBanner::redraw);
  redraw();
}

// When the look is not visible, the old title and scene stay on the hidden widgets and are
// overwritten at the next visible look.
void PhoneWorkBanner::redraw() {
  look_ = bannerLook(link_.state(), link_.deviceName());
  // Hidden widgets take no room in the chat tab's column. Without a parent yet, showing would
  // make it a window of its own; it shows with the parent it is put into.
  if (!look_.visible) return hide();
  if (parentWidget()) show();
  // Reached without a parent as well, so the banner already has its text when it is put into one.
  sprite_->setScenes({look_.writing ? bramble::Scene::typing : bramble::Scene::thinking}, 3);
  title_->setText(qs(look_.title));
}

void PhoneWorkBanner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), tint(palette(), 0.10));
}

}  // namespace halyard
