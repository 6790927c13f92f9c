/*
 * Builds the visual pieces of the onboarding tour: text labels, cards, buttons, the page frame,
 * progress dots, the footer and fact rows. They are put together from plain structs handed in by
 * the caller, and Qt's parent links own the widgets. Nothing here listens for later changes of
 * step or state, so showing a new one means building new widgets. The page frame takes ready-made
 * content and footer widgets; the footer joins the dots with tour buttons and sends Back to the
 * controller.
 */
#include "halyard/onboarding/tour_views/tour_widgets.h"

#include <QFile>
#include <QHBoxLayout>
#include <QPainter>
#include <QSvgRenderer>
#include <QVBoxLayout>

#include "halyard/ui/look/text_styles.h"
#include "halyard/onboarding/access_views/tour_look.h"

// Resources of a static library are registered by hand, from the global namespace.
static void registerTourAssets() { Q_INIT_RESOURCE(tour_assets); }

namespace halyard {
namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The hero image by its asset name, or nothing when no asset of that name exists.
QLabel* heroImage(const std::string& name, const std::string& title, QWidget* parent) {
  // The comma expression runs the registration when the first hero image is asked for, and the
  // static keeps it from running again. It must come before the renderer, which would otherwise
  // find nothing under the resource path.
  static const bool registered = (registerTourAssets(), true);
  (void)registered;
  QSvgRenderer renderer(QStringLiteral(":/onboarding/%1.svg").arg(qs(name)));
  if (!renderer.isValid()) return nullptr;
  QPixmap pixmap(renderer.defaultSize());
  // A new pixmap has undefined contents, so it is cleared first; what the drawing leaves open
  // stays see-through.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  renderer.render(&painter);
  auto* label = new QLabel(parent);
  label->setPixmap(pixmap);
  // A picture gives a screen reader no text, so the page title stands in.
  label->setAccessibleName(qs(title));
  return label;
}

}  // namespace

// Two enums share a name here: the unqualified TextStyle is the tour's own, and each case maps it
// to a font of look::TextStyle.
QLabel* styledText(const QString& text, TextStyle style, bool secondary, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  switch (style) {
    case TextStyle::largeTitle: {
      // Above the app's largest style: the tour's titles stand alone on their page.
      QFont font = look::boldFont(look::TextStyle::title2);
      // Scales in points: a base of 15 would become 21. The base must be sized in points, as a
      // font sized in pixels reports -1 here.
      font.setPointSizeF(font.pointSizeF() * 1.4);
      label->setFont(font);
      break;
    }
    case TextStyle::callout:
      label->setFont(look::font(look::TextStyle::callout));
      break;
    case TextStyle::calloutStrong: {
      QFont font = look::font(look::TextStyle::callout);
      font.setWeight(QFont::DemiBold);
      label->setFont(font);
      break;
    }
    case TextStyle::caption:
      label->setFont(look::font(look::TextStyle::caption));
      break;
  }
  if (secondary) {
    QPalette palette = label->palette();
    // QLabel draws its text in the WindowText role, so replacing that one colour is enough.
    palette.setColor(QPalette::WindowText, look::foreground(look::Hierarchy::secondary, palette));
    label->setPalette(palette);
  }
  return label;
}

// The card comes back empty but with its vertical layout installed, so a caller adds content
// through card->layout().
QWidget* tourCard(QWidget* parent) {
  auto* card = new QWidget(parent);
  // The selector in the stylesheet matches this name, which keeps the fill and the round corners
  // off widgets placed inside the card.
  card->setObjectName("tourCard");
  card->setAttribute(Qt::WA_StyledBackground);
  const QColor fill = look::foreground(look::Hierarchy::quaternary, card->palette(), 0.35);
  card->setStyleSheet(QStringLiteral("#tourCard { background: rgba(%1, %2, %3, %4); border-radius: 10px; }")
                          .arg(fill.red())
                          .arg(fill.green())
                          .arg(fill.blue())
                          .arg(fill.alpha()));
  auto* stack = new QVBoxLayout(card);
  stack->setContentsMargins(16, 16, 16, 16);
  stack->setSpacing(12);
  return card;
}

QPushButton* tourButton(const TourButton& button, QWidget* parent) {
  auto* widget = new QPushButton(qs(button.title), parent);
  widget->setEnabled(button.enabled);
  widget->setAutoDefault(false);
  widget->setProperty("isDefault", button.isDefault);
  if (button.style == ButtonStyle::prominent) makeProminent(widget);
  // The callback is copied because the TourButton may be gone by the time of a click. With an
  // empty callback the click does nothing.
  QObject::connect(widget, &QPushButton::clicked, widget, [press = button.press] {
    if (press) press();
  });
  return widget;
}

OnboardingPage::OnboardingPage(const PageHeader& header, QWidget* content, QWidget* footer, QWidget* parent)
    : QWidget(parent) {
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* column = new QWidget(this);
  // The two side margins come out of this width: 600 in all leaves 520 for the content.
  column->setMaximumWidth(520 + 2 * 40);
  outer->addWidget(column);

  auto* stack = new QVBoxLayout(column);
  stack->setContentsMargins(40, 28, 40, 28);
  stack->setSpacing(0);
  stack->addSpacing(24);
  stack->addStretch(1);

  auto* headerBox = new QVBoxLayout;
  headerBox->setSpacing(12);
  headerBox->setContentsMargins(0, 0, 0, 20);
  QLabel* picture = heroImage(header.heroImage, header.title, column);
  // Recorded before the fallback, which puts a symbol into the same pointer.
  showsHero_ = picture != nullptr;
  if (!picture) picture = symbolLabel(qs(header.symbol), 44, palette().color(QPalette::Highlight), column);
  headerBox->addWidget(picture, 0, Qt::AlignHCenter);
  QLabel* title = styledText(qs(header.title), TextStyle::largeTitle, false, column);
  title->setAlignment(Qt::AlignHCenter);
  headerBox->addWidget(title);
  if (!header.subtitle.empty()) {
    QLabel* subtitle = styledText(qs(header.subtitle), TextStyle::callout, true, column);
    subtitle->setAlignment(Qt::AlignHCenter);
    subtitle->setObjectName("subtitle");
    headerBox->addWidget(subtitle);
  }
  stack->addLayout(headerBox);
  if (content) stack->addWidget(content);
  stack->addSpacing(24);
  // This stretch and the one above the header share the spare height equally, so header and
  // content sit in the middle and the footer at the bottom.
  stack->addStretch(1);
  if (footer) stack->addWidget(footer);
}

ProgressDots::ProgressDots(OnboardingStep current, QWidget* parent) : QWidget(parent), current_(current) {
  setAccessibleName(QString::fromStdString(progressLabel(current)));
  setFixedSize(sizeHint());
}

// Dots are 6 wide with gaps of 6: five steps would give 5 * 6 + 4 * 6 = 54.
QSize ProgressDots::sizeHint() const { return {stepCount() * 6 + (stepCount() - 1) * 6, 6}; }

void ProgressDots::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  QColor other = palette().color(QPalette::WindowText);
  other.setAlphaF(0.18f);
  for (const auto& row : kOnboardingSteps) {
    painter.setBrush(row.step == current_ ? palette().color(QPalette::Highlight) : other);
    // Dot and gap make a pitch of 12, so a step of value 4 spans 48 to 54. The enum's values must
    // run from 0 without holes, or dots would leave gaps or fall outside the fixed width.
    painter.drawEllipse(QRectF(static_cast<int>(row.step) * 12, 0, 6, 6));
  }
}

// Equal stretches put the dots midway between Back and the actions, which need not be the middle
// of the footer. The actions keep the order of the vector.
WizardFooter::WizardFooter(OnboardingController& controller, const std::vector<TourButton>& actions, QWidget* parent)
    : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  if (showsBackButton(controller.step())) {
    auto* back = new QPushButton(QStringLiteral("Back"), this);
    back->setAutoDefault(false);
    // With the controller as context, Qt drops the connection when the controller is destroyed, so
    // the captured reference is not used after that.
    connect(back, &QPushButton::clicked, &controller, [&controller] { controller.goBack(); });
    row->addWidget(back);
  }
  row->addStretch(1);
  row->addWidget(new ProgressDots(controller.step(), this));
  row->addStretch(1);
  for (const auto& action : actions) row->addWidget(tourButton(action, this));
}

OnboardingFactRow::OnboardingFactRow(const FactRow& fact, QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  QLabel* symbol = symbolLabel(qs(fact.symbol), 15, palette().color(QPalette::Highlight), this);
  // A fixed width lets the texts of stacked rows start at the same place, however wide each symbol
  // is.
  symbol->setFixedWidth(28);
  row->addWidget(symbol, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(styledText(qs(fact.title), TextStyle::calloutStrong, false, this));
  texts->addWidget(styledText(qs(fact.detail), TextStyle::callout, true, this));
  row->addLayout(texts, 1);
}

}  // namespace halyard
