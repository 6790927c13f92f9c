#include "halyard/onboarding/tour_widgets.h"

#include <QFile>
#include <QHBoxLayout>
#include <QPainter>
#include <QSvgRenderer>
#include <QVBoxLayout>

#include "halyard/onboarding/tour_symbols.h"

// Resources of a static library are registered by hand, from the global namespace.
static void registerTourAssets() { Q_INIT_RESOURCE(tour_assets); }

namespace halyard {
namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The hero image by its asset name, or nothing when no asset of that name exists.
QLabel* heroImage(const std::string& name, const std::string& title, QWidget* parent) {
  static const bool registered = (registerTourAssets(), true);
  (void)registered;
  QSvgRenderer renderer(QStringLiteral(":/onboarding/%1.svg").arg(qs(name)));
  if (!renderer.isValid()) return nullptr;
  QPixmap pixmap(renderer.defaultSize());
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  renderer.render(&painter);
  auto* label = new QLabel(parent);
  label->setPixmap(pixmap);
  label->setAccessibleName(qs(title));
  return label;
}

}  // namespace

QLabel* styledText(const QString& text, TextStyle style, bool secondary, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  QFont font = label->font();
  const int base = font.pointSize() > 0 ? font.pointSize() : 10;
  switch (style) {
    case TextStyle::largeTitle:
      font.setPointSize(base + 12);
      font.setBold(true);
      break;
    case TextStyle::callout:
      break;
    case TextStyle::calloutStrong:
      font.setWeight(QFont::DemiBold);
      break;
    case TextStyle::caption:
      font.setPointSize(base - 1);
      break;
  }
  label->setFont(font);
  if (secondary) label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

QWidget* tourCard(QWidget* parent) {
  auto* card = new QWidget(parent);
  card->setObjectName("tourCard");
  card->setAttribute(Qt::WA_StyledBackground);
  card->setStyleSheet(QStringLiteral("#tourCard { background: rgba(128, 128, 128, 0.12); border-radius: 10px; }"));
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
  if (button.style == ButtonStyle::prominent) {
    widget->setProperty("prominent", true);
    widget->setStyleSheet(QStringLiteral(
        "QPushButton { background: palette(highlight); color: palette(highlighted-text); border-radius: 5px; "
        "padding: 4px 14px; } QPushButton:disabled { background: palette(mid); color: palette(light); }"));
  }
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
  stack->addStretch(1);
  if (footer) stack->addWidget(footer);
}

ProgressDots::ProgressDots(OnboardingStep current, QWidget* parent) : QWidget(parent), current_(current) {
  setAccessibleName(QString::fromStdString(progressLabel(current)));
  setFixedSize(sizeHint());
}

QSize ProgressDots::sizeHint() const { return {stepCount() * 6 + (stepCount() - 1) * 6, 6}; }

void ProgressDots::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  QColor other = palette().color(QPalette::WindowText);
  other.setAlphaF(0.18f);
  for (const auto& row : kOnboardingSteps) {
    painter.setBrush(row.step == current_ ? palette().color(QPalette::Highlight) : other);
    painter.drawEllipse(QRectF(static_cast<int>(row.step) * 12, 0, 6, 6));
  }
}

WizardFooter::WizardFooter(OnboardingController& controller, const std::vector<TourButton>& actions, QWidget* parent)
    : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  if (showsBackButton(controller.step())) {
    auto* back = new QPushButton(QStringLiteral("Back"), this);
    back->setAutoDefault(false);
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
  symbol->setFixedWidth(28);
  row->addWidget(symbol, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(styledText(qs(fact.title), TextStyle::calloutStrong, false, this));
  texts->addWidget(styledText(qs(fact.detail), TextStyle::callout, true, this));
  row->addLayout(texts, 1);
}

}  // namespace halyard
