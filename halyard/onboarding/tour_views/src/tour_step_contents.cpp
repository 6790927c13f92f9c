// The content under each page's header, built from the page models.

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "halyard/onboarding/access_views/messages_access_views.h"
#include "halyard/onboarding/tour/model_page.h"
#include "halyard/onboarding/tour_views/onboarding_view.h"
#include "halyard/ui/bramble_view/bramble_sprite.h"
#include "halyard/onboarding/access_views/tour_look.h"
#include "halyard/onboarding/tour_views/tour_widgets.h"
#include "halyard/onboarding/tour/tour_wrapup.h"

namespace halyard {
namespace {

const QColor kOrange(0xF0, 0x8A, 0x00);
const QColor kGreen(0x2E, 0x9E, 0x4F);

// Page models give their texts both as strings and as character constants. Both overloads read
// UTF-8, which the dashes and ellipses in these texts need.
QString qs(const std::string& text) { return QString::fromStdString(text); }
QString qs(const char* text) { return QString::fromUtf8(text); }

// The cast is unchecked: use it only on widgets whose layout is a QVBoxLayout, such as the box
// from tourCard.
QVBoxLayout* stackOf(QWidget* widget) { return static_cast<QVBoxLayout*>(widget->layout()); }

// A symbol and a text side by side.
QWidget* labelled(const QString& symbol, const QColor& color, QLabel* text, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  layout->addWidget(symbolLabel(symbol, 13, color, row));
  // The row takes over the label, so callers may create it with another parent or with none.
  text->setParent(row);
  layout->addWidget(text, 1);
  return row;
}

QWidget* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

QProgressBar* progressBar(double fraction, QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  bar->setRange(0, 1000);
  // Expects a fraction from 0 to 1. The range of 1000 moves the bar in steps finer than a percent:
  // 0.4567 becomes 456.
  bar->setValue(static_cast<int>(fraction * 1000));
  bar->setTextVisible(false);
  bar->setMaximumHeight(8);
  return bar;
}

}  // namespace

QWidget* OnboardingView::howItWorksContent() {
  // Created without a parent; stepPage passes it on to the page that will hold it.
  auto* content = new QWidget;
  auto* stack = new QVBoxLayout(content);
  stack->setContentsMargins(8, 0, 8, 0);
  stack->setSpacing(18);
  for (const auto& fact : howItWorksFacts(controller_.hasMessageEngine()))
    stack->addWidget(new OnboardingFactRow(fact, content));
  return content;
}

QWidget* OnboardingView::modelContent() {
  using Kind = ModelPage::Card::Kind;
  // The model's state is reduced to one kind of card, and each kind uses only some of the card's
  // fields. A card of kind none leaves the box empty.
  const auto card = ModelPage::card(services_.model.state());
  QWidget* box = tourCard(nullptr);
  QVBoxLayout* stack = stackOf(box);
  switch (card.kind) {
    case Kind::none:
      break;
    case Kind::text:
      stack->addWidget(styledText(qs(card.headline), TextStyle::calloutStrong, false, box));
      stack->addWidget(styledText(qs(card.detail), TextStyle::callout, true, box));
      break;
    case Kind::warning: {
      QLabel* headline = styledText(qs(card.headline), TextStyle::calloutStrong, false, box);
      headline->setStyleSheet(QStringLiteral("color: %1;").arg(kOrange.name()));
      stack->addWidget(labelled(qs(card.symbol), kOrange, headline, box));
      stack->addWidget(styledText(qs(card.detail), TextStyle::callout, true, box));
      break;
    }
    case Kind::progress: {
      stack->addWidget(progressBar(card.fraction, box));
      // The rate shares the row with the counts, so without counts it is not shown either, even if
      // the card has one. The detail line below appears in both cases.
      if (!card.counts.empty()) {
        auto* row = new QHBoxLayout;
        row->addWidget(styledText(qs(card.counts), TextStyle::caption, true, box));
        row->addStretch(1);
        if (!card.rate.empty()) row->addWidget(styledText(qs(card.rate), TextStyle::caption, true, box));
        stack->addLayout(row);
      }
      stack->addWidget(styledText(qs(card.detail), TextStyle::caption, true, box));
      break;
    }
    case Kind::working: {
      auto* row = new QHBoxLayout;
      row->addStretch(1);
      auto* spinner = new QProgressBar(box);
      // An empty range of 0 to 0 is Qt's way to show a busy indicator without a known end.
      spinner->setRange(0, 0);
      spinner->setMaximumSize(40, 8);
      spinner->setTextVisible(false);
      row->addWidget(spinner);
      row->addWidget(styledText(qs(card.headline), TextStyle::callout, true, box));
      row->addStretch(1);
      stack->addLayout(row);
      break;
    }
    case Kind::done: {
      QLabel* headline = styledText(qs(card.headline), TextStyle::calloutStrong, false, box);
      // The headline is coloured through its style sheet, while the symbol beside it gets the same
      // colour as an argument of labelled.
      headline->setStyleSheet(QStringLiteral("color: %1;").arg(kGreen.name()));
      stack->addWidget(labelled(qs(card.symbol), kGreen, headline, box));
      break;
    }
  }
  return box;
}

QWidget* OnboardingView::documentsContent() {
  const auto page = DocumentsPage::of(services_.settings);
  QWidget* box = tourCard(nullptr);
  QVBoxLayout* stack = stackOf(box);
  // Without a document root there is nothing to switch or exclude, so the card ends after the
  // explanation and offers no control that writes to the settings.
  if (!page.hasRoot) {
    stack->addWidget(labelled("icloud.slash", {}, styledText(qs(DocumentsPage::kNoRoot), TextStyle::calloutStrong,
                                                             false, nullptr), box));
    stack->addWidget(styledText(qs(DocumentsPage::noRootDetail(controller_.hasMessageEngine())), TextStyle::callout, true, box));
    return box;
  }
  auto* toggleRow = new QHBoxLayout;
  auto* toggle = new QCheckBox(box);
  toggle->setObjectName("documentsToggle");
  // Set before the signal is connected, so that building the page does not write the value back to
  // the store. Otherwise each rebuild could cause a settings change, and that change another
  // rebuild.
  toggle->setChecked(page.documentsOn);
  // The checkbox has no text of its own, as its caption is a separate label beside it; a screen
  // reader needs the name set here.
  toggle->setAccessibleName(qs(DocumentsPage::kToggle));
  // Captures the store and nothing of the page, which may be replaced once the store reports the
  // change.
  connect(toggle, &QCheckBox::toggled, this, [&settings = services_.settings](bool on) {
    settings.setDocumentsEnabled(on);
  });
  toggleRow->addWidget(toggle, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(styledText(qs(DocumentsPage::kToggle), TextStyle::callout, false, box));
  texts->addWidget(styledText(qs(DocumentsPage::kToggleDetail), TextStyle::caption, true, box));
  toggleRow->addLayout(texts, 1);
  stack->addLayout(toggleRow);
  if (page.showsFolderRow) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* choose = new QPushButton(qs(DocumentsPage::kChooseFolders), box);
    choose->setAutoDefault(false);
    // The callback is copied into the connection. It returns nothing to show here: the excluded
    // text is read from the settings again when their change signal rebuilds this step.
    connect(choose, &QPushButton::clicked, this, [choose = services_.chooseFolders] { choose(); });
    row->addWidget(choose);
    if (page.excludedText) row->addWidget(styledText(qs(*page.excludedText), TextStyle::caption, true, box));
    row->addStretch(1);
    stack->addLayout(row);
  }
  return box;
}

QWidget* OnboardingView::messagesContent() {
  QWidget* box = tourCard(nullptr);
  QVBoxLayout* stack = stackOf(box);
  // Requires messages_, which rebuild() creates before it builds this step's page. The card is
  // asked for anew on each build, so a change of access can swap the panel for another card.
  switch (messages_->card()) {
    case MessagesPage::Card::noHistory:
      stack->setSpacing(6);
      stack->addWidget(labelled("message", {}, styledText(qs(MessagesPage::kNoHistory), TextStyle::calloutStrong,
                                                         false, nullptr), box));
      stack->addWidget(styledText(qs(MessagesPage::kNoHistoryDetail), TextStyle::callout, true, box));
      break;
    case MessagesPage::Card::accessPanel:
      // openDatabaseFolder is set by now, as the view's constructor fills in a default for an
      // empty one.
      stack->addWidget(new FullDiskAccessPanel(services_.openDatabaseFolder, box));
      break;
    case MessagesPage::Card::explanation:
      stack->setSpacing(10);
      stack->addWidget(styledText(qs(MessagesPage::kExplanation), TextStyle::callout, false, box));
      stack->addWidget(styledText(qs(MessagesPage::kAttachmentsNote), TextStyle::caption, true, box));
      break;
  }
  return box;
}

QWidget* OnboardingView::indexingContent() {
  QWidget* box = tourCard(nullptr);
  QVBoxLayout* stack = stackOf(box);
  auto* first = new QHBoxLayout;
  first->setSpacing(10);
  first->addStretch(1);
  first->addWidget(new BrambleSprite({bramble::Scene::indexing}, 3.0, 40.0, box));
  // A snapshot of the counts: the label is not updated in place, but built again when the index
  // monitor reports a change during this step.
  QLabel* progress = styledText(qs(IndexingPage::progressText(services_.index.status(), controller_.hasMessageEngine())),
                                TextStyle::callout, true, box);
  progress->setObjectName("progressText");
  first->addWidget(progress);
  first->addStretch(1);
  stack->addLayout(first);

  const ModelState& state = services_.model.state();
  const auto row = IndexingPage::modelRow(state);
  // With nothing to report about the model, as for Ready, Idle or Paused, the card ends after the
  // progress row, without a divider.
  if (row == IndexingPage::ModelRow::none) return box;
  stack->addWidget(divider(box));
  auto* second = new QHBoxLayout;
  second->setSpacing(8);
  second->addStretch(1);
  // Two kinds of row are left here: a download gets a plain symbol, and a model that is starting
  // gets the sprite.
  if (row == IndexingPage::ModelRow::downloading)
    second->addWidget(symbolLabel("arrow.down.circle", 13, palette().color(QPalette::PlaceholderText), box));
  else second->addWidget(new BrambleSprite({bramble::Scene::thinking}, 3.0, 28.0, box));
  second->addWidget(styledText(qs(IndexingPage::modelRowText(state)), TextStyle::callout, true, box));
  second->addStretch(1);
  stack->addLayout(second);
  return box;
}

QWidget* OnboardingView::readyContent() {
  auto* content = new QWidget;
  auto* stack = new QVBoxLayout(content);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(10);
  // One flat button per question. The list comes from the current index status, so the questions
  // can change while the step is on screen.
  for (const auto& question : ReadyPage::suggestions(services_.index.status())) {
    auto* button = new QPushButton(content);
    button->setObjectName("suggestion");
    // The question is drawn by a label inside the button, so the button itself has no text to be
    // read out.
    button->setAccessibleName(qs(question));
    button->setAutoDefault(false);
    button->setFlat(true);
    // The selector matches the object name set above; renaming one without the other loses the
    // rounded background.
    button->setStyleSheet(QStringLiteral(
        "QPushButton#suggestion { border-radius: 10px; background: rgba(128, 128, 128, 0.12); }"));
    auto* label = new QHBoxLayout(button);
    label->setContentsMargins(12, 8, 12, 8);
    QLabel* text = styledText(qs(question), TextStyle::callout, false, button);
    // The labels cover the button, so they let mouse events through; otherwise a click on the text
    // or the arrow might not press it.
    text->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->addWidget(text, 1);
    QLabel* arrow = symbolLabel("arrow.forward.circle", 11, palette().color(QPalette::PlaceholderText), button);
    arrow->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->addWidget(arrow);
    // A push button takes its size hint from its own text and icon, not from a layout placed
    // inside it, so the height of the row has to be passed on by hand.
    button->setMinimumHeight(label->sizeHint().height());
    // The question is copied, because the list it comes from is gone once the loop ends, long
    // before a click.
    connect(button, &QPushButton::clicked, this, [&controller = controller_, question] {
      controller.finishWithQuestion(question);
    });
    stack->addWidget(button);
  }
  auto* tips = new QVBoxLayout;
  tips->setSpacing(4);
  tips->setContentsMargins(0, 8, 0, 0);
  // Two kinds of nothing are kept apart: without a callback the tip names Alt+Space, while a
  // callback that returns no value leads to the tip without a shortcut. It is asked on each build
  // of the page.
  const std::optional<std::string> hotKey = services_.hotKey ? services_.hotKey() : std::optional<std::string>("Alt+Space");
  for (const auto& tip : ReadyPage::tips(hotKey))
    tips->addWidget(labelled(qs(tip.symbol), palette().color(QPalette::PlaceholderText),
                             styledText(qs(tip.text), TextStyle::caption, true, nullptr), content));
  stack->addLayout(tips);
  return content;
}

}  // namespace halyard
