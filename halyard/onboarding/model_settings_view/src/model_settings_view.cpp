#include "halyard/onboarding/model_settings_view/model_settings_view.h"

#include <QGraphicsOpacityEffect>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "halyard/ui/bramble_view/bramble_sprite.h"
#include "halyard/library/views/symbols.h"

namespace halyard {

namespace {

QString text(const std::string& s) { return QString::fromStdString(s); }

QLabel* small(const QString& value, QWidget* parent, double scale = 0.9) {
  auto* label = new QLabel(value, parent);
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * scale);
  label->setFont(font);
  label->setForegroundRole(QPalette::PlaceholderText);
  label->setWordWrap(true);
  return label;
}

void clear(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      widget->hide();
      widget->deleteLater();
    } else if (QLayout* inner = item->layout()) {
      clear(inner);
    }
    delete item;
  }
}

bramble::Scene spriteScene(PaneScene scene) {
  switch (scene) {
    case PaneScene::thinking:
      return bramble::Scene::thinking;
    case PaneScene::indexing:
      return bramble::Scene::indexing;
    case PaneScene::whistling:
      return bramble::Scene::whistling;
  }
  return bramble::Scene::thinking;
}

const char* sceneName(PaneScene scene) {
  switch (scene) {
    case PaneScene::thinking:
      return "thinking";
    case PaneScene::indexing:
      return "indexing";
    case PaneScene::whistling:
      return "whistling";
  }
  return "";
}

}  // namespace

ModelSettingsView* ModelSettingsView::forManager(ModelManager& manager, const HardwareProbe& hardware,
                                                 QWidget* parent) {
  Source source{[&manager, &hardware] { return ModelPaneFacts::of(manager, hardware); },
                [&manager](const ModelCatalogEntry& entry) { return manager.isDownloaded(entry); },
                [&manager](const ModelCatalogEntry& entry) { manager.choose(entry); },
                [&manager] { manager.useRecommendation(); },
                [&manager](ModelAction::Kind kind) { model_pane::perform(manager, kind); }};
  auto* view = new ModelSettingsView(std::move(source), parent);
  connect(&manager, &ModelManager::changed, view, &ModelSettingsView::rebuild);
  return view;
}

ModelSettingsView::ModelSettingsView(Source source, QWidget* parent)
    : QWidget(parent), source_(std::move(source)) {
  setObjectName("modelSettings");
  // The pane scrolls rather than squeeze its cards into a short window, where their wrapped
  // texts would run over each other.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("modelSettingsScroll");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(scroll);
  auto* body = new QWidget(scroll);
  auto* layout = new QVBoxLayout(body);
  scroll->setWidget(body);
  auto* currentBox = new QGroupBox("Current", this);
  current_ = new QVBoxLayout(currentBox);
  layout->addWidget(currentBox);
  auto* chooseBox = new QGroupBox("Choose a model", this);
  auto* choose = new QVBoxLayout(chooseBox);
  rows_ = new QVBoxLayout;
  rows_->setSpacing(10);
  choose->addLayout(rows_);
  recommend_ = new QPushButton(chooseBox);
  recommend_->setObjectName("recommendationButton");
  recommend_->setFlat(true);
  connect(recommend_, &QPushButton::clicked, this, [this] { source_.useRecommendation(); });
  choose->addWidget(recommend_, 0, Qt::AlignLeft);
  layout->addWidget(chooseBox);
  layout->addWidget(small(model_pane::kFooter, this));
  layout->addStretch(1);

  rebuild();
}

void ModelSettingsView::rebuild() {
  const ModelPaneFacts facts = source_.facts();
  clear(current_);
  status_ = progressText_ = foreign_ = nullptr;
  progress_ = nullptr;
  action_ = nullptr;

  status_ = new QLabel(text(model_pane::statusText(facts.state)), this);
  status_->setObjectName("modelStatus");
  status_->setForegroundRole(QPalette::PlaceholderText);
  if (facts.activeEntry) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* sprite = new BrambleSprite({spriteScene(model_pane::scene(facts.state))}, 3, 20, this);
    sprite->setObjectName(sceneName(model_pane::scene(facts.state)));
    row->addWidget(sprite);
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    names->addWidget(new QLabel(text(facts.activeEntry->name), this));
    names->addWidget(small(text(facts.activeEntry->summary), this));
    row->addLayout(names, 1);
    row->addWidget(status_);
    current_->addLayout(row);
    if (const auto value = model_pane::progress(facts.state)) {
      progress_ = new QProgressBar(this);
      progress_->setRange(0, 1000);
      progress_->setValue(static_cast<int>(*value * 1000));
      progress_->setTextVisible(false);
      current_->addWidget(progress_);
      progressText_ = small(text(*model_pane::progressText(facts.state)), this);
      current_->addWidget(progressText_);
    }
  } else {
    current_->addWidget(status_);
  }
  // A model the settings switched to, not yet here, is downloaded from here too, not only from
  // the welcome tour.
  if (const auto action = model_pane::stateAction(facts.state); action && source_.act) {
    action_ = new QPushButton(text(action->label), this);
    action_->setObjectName("modelAction");
    connect(action_, &QPushButton::clicked, this, [this, kind = action->kind] { source_.act(kind); });
    current_->addWidget(action_, 0, Qt::AlignLeft);
  }
  if (const auto notice = model_pane::foreignNotice(facts)) {
    auto* row = new QHBoxLayout;
    auto* icon = new QLabel(this);
    icon->setPixmap(symbolIcon("info.circle").pixmap(16, 16));
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* words = new QVBoxLayout;
    words->setSpacing(2);
    auto* title = new QLabel(model_pane::kForeignTitle, this);
    QFont semibold = title->font();
    semibold.setWeight(QFont::DemiBold);
    title->setFont(semibold);
    words->addWidget(title);
    foreign_ = small(text(*notice), this);
    words->addWidget(foreign_);
    row->addLayout(words, 1);
    current_->addLayout(row);
  }

  clear(rows_);
  rowWidgets_.clear();
  switches_.clear();
  for (const ModelRow& model : model_pane::rows(facts)) {
    auto* row = new QWidget(this);
    row->setObjectName(text("row-" + model.entry.id));
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(0, 2, 0, 2);
    column->setSpacing(6);
    auto* line = new QHBoxLayout;
    line->setSpacing(10);
    auto* mark = new QLabel(row);
    mark->setPixmap(symbolIcon(model.current ? "checkmark.circle.fill" : "circle").pixmap(16, 16));
    mark->setFixedWidth(16);
    line->addWidget(mark, 0, Qt::AlignTop);
    auto* words = new QVBoxLayout;
    words->setSpacing(2);
    auto* nameLine = new QHBoxLayout;
    nameLine->setSpacing(6);
    auto* name = new QLabel(text(model.entry.name), row);
    QFont medium = name->font();
    medium.setWeight(QFont::Medium);
    name->setFont(medium);
    nameLine->addWidget(name);
    if (model.recommended) {
      auto* badge = small("Recommended", row, 0.8);
      badge->setObjectName("recommendedBadge");
      badge->setStyleSheet("background: rgba(0, 122, 255, 0.15); border-radius: 6px; padding: 1px 5px;");
      nameLine->addWidget(badge);
    }
    nameLine->addStretch(1);
    words->addLayout(nameLine);
    words->addWidget(small(text(model.entry.summary), row));
    words->addWidget(small(text(model.sizeLine), row, 0.8));
    line->addLayout(words, 1);
    line->addSpacing(8);
    if (model.showsSwitch) {
      auto* button = new QPushButton("Switch", row);
      button->setEnabled(model.switchEnabled);
      connect(button, &QPushButton::clicked, this, [this, entry = model.entry] { confirm(entry); });
      line->addWidget(button, 0, Qt::AlignTop);
      switches_[model.entry.id] = button;
    }
    column->addLayout(line);
    if (model.fit.kind != ModelFit::Kind::comfortable) {
      const bool tight = model.fit.kind == ModelFit::Kind::tight;
      auto* notice = new QHBoxLayout;
      notice->setContentsMargins(26, 0, 0, 0);
      auto* icon = new QLabel(row);
      icon->setPixmap(symbolIcon(tight ? "exclamationmark.triangle.fill" : "exclamationmark.octagon.fill",
                                 tight ? kWarningOrange : kErrorRed)
                          .pixmap(14, 14));
      notice->addWidget(icon, 0, Qt::AlignTop);
      auto* words2 = small(text(model.fit.text), row);
      words2->setObjectName(tight ? "tightNotice" : "wontFitNotice");
      words2->setStyleSheet(tight ? "color: #e67e22;" : "color: #d0312d;");
      notice->addWidget(words2, 1);
      column->addLayout(notice);
    }
    if (model.opacity < 1.0) {
      auto* effect = new QGraphicsOpacityEffect(row);
      effect->setOpacity(model.opacity);
      row->setGraphicsEffect(effect);
    }
    rows_->addWidget(row);
    rowWidgets_[model.entry.id] = row;
  }
  const auto recommendation = model_pane::recommendationButton(facts);
  recommend_->setVisible(recommendation.has_value());
  if (recommendation) recommend_->setText(text(*recommendation));
}

void ModelSettingsView::confirm(const ModelCatalogEntry& entry) {
  confirming_ = entry;
  const SwitchConfirmation words =
      model_pane::confirmation(entry, source_.facts(), source_.isDownloaded(entry));
  delete dialog_;
  dialog_ =
      new QMessageBox(QMessageBox::NoIcon, text(words.title), text(words.title), QMessageBox::NoButton, this);
  dialog_->setInformativeText(text(words.message));
  QPushButton* doSwitch = dialog_->addButton("Switch", QMessageBox::AcceptRole);
  dialog_->addButton("Cancel", QMessageBox::RejectRole);
  connect(dialog_, &QMessageBox::finished, this, [this, doSwitch] {
    const bool chosen = dialog_->clickedButton() == doSwitch;
    const auto entry = confirming_;
    confirming_.reset();
    dialog_->deleteLater();
    dialog_ = nullptr;
    if (chosen && entry) source_.choose(*entry);
  });
  dialog_->open();
}

QPushButton* ModelSettingsView::switchButton(const std::string& id) const {
  const auto found = switches_.find(id);
  return found == switches_.end() ? nullptr : found->second;
}

QWidget* ModelSettingsView::row(const std::string& id) const {
  const auto found = rowWidgets_.find(id);
  return found == rowWidgets_.end() ? nullptr : found->second;
}

QString ModelSettingsView::statusText() const { return status_->text(); }

std::optional<QString> ModelSettingsView::progressText() const {
  return progressText_ ? std::optional(progressText_->text()) : std::nullopt;
}

std::optional<double> ModelSettingsView::progress() const {
  return progress_ ? std::optional(progress_->value() / 1000.0) : std::nullopt;
}

std::optional<QString> ModelSettingsView::foreignNotice() const {
  return foreign_ ? std::optional(foreign_->text()) : std::nullopt;
}

}  // namespace halyard
