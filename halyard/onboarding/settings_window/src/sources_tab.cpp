/*
 * Builds the scrolling page of data sources: documents with their excluded folders, messages, web
 * search and place, with the store's error below them. Each switch or picker writes to the
 * SettingsStore or, for place, to its provider. The store's and the permission monitor's changed
 * signals lead to redraw(), which copies the state back into the widgets, so what is on screen
 * follows the store and not the last click. The exclusion rows are the only widgets rebuilt after
 * construction.
 */
#include "halyard/onboarding/settings_window/sources_tab.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "halyard/ui/look/symbols.h"
#include "halyard/ui/look/text_styles.h"
#include "halyard/onboarding/tour_views/folder_chooser.h"
#include "halyard/onboarding/access_views/messages_access_views.h"
#include "halyard/onboarding/settings_window/place_section.h"
#include "halyard/onboarding/settings/sources_model.h"
#include "halyard/onboarding/access_views/tour_look.h"

namespace halyard {

namespace {

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// A button's title with its "&" shown rather than taken as a keyboard mnemonic.
QString title(std::string_view text) { return qs(text).replace(QLatin1Char('&'), QStringLiteral("&&")); }

// The colour comes from the widget's palette at the time of the call. HexArgb keeps its alpha,
// which the plain name would drop.
QString secondaryStyle(const QWidget* widget) {
  return QStringLiteral("color: %1;").arg(
      look::foreground(look::Hierarchy::secondary, widget->palette()).name(QColor::HexArgb));
}

QLabel* footerText(std::string_view text, QWidget* parent) {
  auto* label = new QLabel(qs(text), parent);
  label->setWordWrap(true);
  label->setFont(look::font(look::TextStyle::caption));
  label->setStyleSheet(secondaryStyle(label));
  return label;
}

// A titled section with its footer under the box, as a grouped form draws it.
QVBoxLayout* section(std::string_view title, QWidget* parent, QVBoxLayout* into, QLabel* footer = nullptr) {
  // The footer goes into the outer layout, not into the box. The returned layout belongs to the
  // box, so callers add their controls there.
  auto* box = new QGroupBox(qs(title), parent);
  into->addWidget(box);
  if (footer) into->addWidget(footer);
  return new QVBoxLayout(box);
}

}  // namespace

SourcesTab::SourcesTab(Services services, QWidget* parent) : QScrollArea(parent), services_(std::move(services)) {
  setObjectName(QStringLiteral("sourcesTab"));
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget(this);
  auto* column = new QVBoxLayout(content);
  column->setSpacing(8);
  column->addWidget(buildDocuments(content));
  column->addWidget(buildMessages(content));
  column->addWidget(buildWeb(content));
  place_ = new PlaceSection(services_.place, services_.defaults, content);
  column->addWidget(place_);
  error_ = new QLabel(content);
  error_->setObjectName(QStringLiteral("storeError"));
  error_->setWordWrap(true);
  error_->setFont(look::font(look::TextStyle::callout));
  error_->setStyleSheet(QStringLiteral("color: red;"));
  column->addWidget(error_);
  column->addStretch(1);
  setWidget(content);

  // Store and permissions both feed sources::layout(), so a change in either needs a redraw. The
  // first redraw() has to follow the build calls, since it uses the widgets they store in the
  // members.
  connect(&services_.store, &SettingsStore::changed, this, &SourcesTab::redraw);
  connect(&services_.permissions, &PermissionMonitor::changed, this, &SourcesTab::redraw);
  redraw();
}

QWidget* SourcesTab::buildDocuments(QWidget* parent) {
  auto* holder = new QWidget(parent);
  auto* outer = new QVBoxLayout(holder);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* box = section(sources::kDocumentsHeader, holder, outer, footerText(sources::kDocumentsFooter, holder));
  documents_ = new QCheckBox(title(sources::kDocumentsSwitch), holder);
  connect(documents_, &QCheckBox::toggled, this, [this](bool on) { services_.store.setDocumentsEnabled(on); });
  box->addWidget(documents_);

  exclusionBlock_ = new QWidget(holder);
  auto* block = new QVBoxLayout(exclusionBlock_);
  block->setContentsMargins(0, 0, 0, 0);
  block->setSpacing(6);
  auto* header = new QHBoxLayout;
  header->addWidget(new QLabel(qs(sources::kExcludedFolders), exclusionBlock_));
  header->addStretch(1);
  addFolder_ = new QPushButton(qs(sources::kAddFolder), exclusionBlock_);
  // A chooser passed in the services takes precedence over the built-in one. Either gets the store
  // itself, and the new rows arrive through the store's changed signal, so nothing is redrawn
  // here.
  connect(addFolder_, &QPushButton::clicked, this, [this] {
    if (services_.chooseFolders)
      services_.chooseFolders(this, services_.store);
    else
      chooseFoldersToExclude(this, services_.store);
  });
  header->addWidget(addFolder_);
  block->addLayout(header);
  nothingExcluded_ = new QLabel(qs(sources::kNothingExcluded), exclusionBlock_);
  nothingExcluded_->setFont(look::font(look::TextStyle::callout));
  nothingExcluded_->setStyleSheet(secondaryStyle(nothingExcluded_));
  block->addWidget(nothingExcluded_);
  // The rows have a layout of their own, so redrawExclusions() can empty it completely without
  // touching the header or the text for an empty list.
  rows_ = new QVBoxLayout;
  rows_->setSpacing(6);
  block->addLayout(rows_);
  box->addWidget(exclusionBlock_);
  return holder;
}

QWidget* SourcesTab::buildMessages(QWidget* parent) {
  auto* holder = new QWidget(parent);
  // The holder contains both the box and its footer, so redraw() can hide the whole section
  // through this one pointer.
  messagesSection_ = holder;
  auto* outer = new QVBoxLayout(holder);
  outer->setContentsMargins(0, 0, 0, 0);
  // Starts empty because its text depends on the current state; redraw() fills it in.
  messagesFooter_ = footerText({}, holder);
  auto* box = section(sources::kMessagesHeader, holder, outer, messagesFooter_);
  messages_ = new QCheckBox(title(sources::kMessagesSwitch), holder);
  connect(messages_, &QCheckBox::toggled, this, [this](bool on) { services_.store.setMessagesEnabled(on); });
  box->addWidget(messages_);
  // The fallback captures its own paths and not the tab, so the panel can keep it without reaching
  // back into this object.
  auto open = services_.openMessagesFolder ? services_.openMessagesFolder
                                           : [paths = services_.paths] { openMessagesDatabaseFolder(paths); };
  accessPanel_ = new FullDiskAccessPanel(open, holder);
  box->addWidget(accessPanel_);
  attachments_ = new QCheckBox(title(sources::kAttachmentsSwitch), holder);
  connect(attachments_, &QCheckBox::toggled, this, [this](bool on) {
    services_.store.setAttachmentsEnabled(on);
    // A refusal changes nothing in the settings: put the switch back to what the store holds.
    redraw();
  });
  box->addWidget(attachments_);
  lookbackRow_ = new QWidget(holder);
  auto* row = new QHBoxLayout(lookbackRow_);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(new QLabel(qs(sources::kLookbackPicker), lookbackRow_));
  lookback_ = new QComboBox(lookbackRow_);
  for (const auto& option : sources::kLookbackOptions) lookback_->addItem(qs(option.text));
  // Like the sharing picker, this listens to activated, so only a pick by the user reaches the
  // store. The combo index selects the entry of kLookbackOptions whose days are stored.
  connect(lookback_, &QComboBox::activated, this, [this](int index) {
    sources::chooseLookback(services_.store, services_.paths, sources::kLookbackOptions[size_t(index)].days);
  });
  row->addWidget(lookback_, 1);
  box->addWidget(lookbackRow_);
  return holder;
}

QWidget* SourcesTab::buildWeb(QWidget* parent) {
  auto* holder = new QWidget(parent);
  auto* outer = new QVBoxLayout(holder);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* box = section(sources::kWebHeader, holder, outer, footerText(sources::kWebFooter, holder));
  web_ = new QCheckBox(title(sources::kWebSwitch), holder);
  connect(web_, &QCheckBox::toggled, this, [this](bool on) { services_.store.setWebSearchEnabled(on); });
  box->addWidget(web_);
  return holder;
}

void SourcesTab::redraw() {
  const SettingsStore& store = services_.store;
  const AppSettings& settings = store.settings();
  const auto shown = sources::layout(store, services_.permissions.messagesAccess());
  for (auto [box, value] : {std::pair{documents_, settings.icloudEnabled}, std::pair{messages_, settings.imessageEnabled},
                            std::pair{attachments_, settings.attachmentsEnabled},
                            std::pair{web_, settings.webSearchEnabled}}) {
    // toggled also fires when code changes a box, unlike clicked. Without the blocker,
    // setChecked() would call the store's setters from inside a redraw, and the store's signal
    // could start another one. The blocker ends with each pass of the loop, so the box reacts to
    // the user again afterwards.
    const QSignalBlocker quiet(box);
    box->setChecked(value);
  }
  exclusionBlock_->setVisible(shown.exclusionBlock);
  nothingExcluded_->setVisible(shown.nothingExcludedText);
  redrawExclusions();
  // With no messageEngine function the section stays visible. Otherwise the function is asked anew
  // at each redraw, so a changed answer shows only once something else causes one.
  messagesSection_->setVisible(!services_.messageEngine || services_.messageEngine());
  accessPanel_->setVisible(shown.accessPanel);
  attachments_->setVisible(shown.attachmentsSwitch);
  lookbackRow_->setVisible(shown.lookbackPicker);
  {
    const QSignalBlocker quiet(lookback_);
    // A stored number of days that matches no option shows the second entry, index 1. Only the
    // display falls back: the stored value stays as it is until the user picks one.
    lookback_->setCurrentIndex(int(sources::lookbackIndex(settings.attachmentLookbackDays).value_or(1)));
  }
  messagesFooter_->setText(qs(shown.messagesFooter));
  error_->setVisible(shown.error.has_value());
  // Without an error the text is emptied as well as hidden, so no old message remains in the
  // label.
  error_->setText(QString::fromStdString(shown.error.value_or("")));
}

void SourcesTab::redrawExclusions() {
  const auto& exclusions = services_.store.exclusions();
  // redraw() comes here for each change of the store or permissions. Comparing with the list last
  // drawn keeps the existing rows, and the focus in them, when something else changed.
  if (exclusions == shownExclusions_) return;
  shownExclusions_ = exclusions;
  // A row's own button may be what changed the list: its row goes once that click is done.
  while (QLayoutItem* item = rows_->takeAt(0)) {
    // Hidden at once, since deleteLater() leaves the widget alive until the event loop gets to it
    // and it would show beside the new rows. takeAt() hands over the layout item but not its
    // widget, so the item is deleted separately.
    item->widget()->hide();
    item->widget()->deleteLater();
    delete item;
  }
  const QColor secondary = look::foreground(look::Hierarchy::secondary, palette());
  for (const std::string& entry : exclusions) {
    auto* line = new QWidget(exclusionBlock_);
    line->setObjectName(QStringLiteral("exclusionRow"));
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(symbolLabel(QStringLiteral("folder.badge.minus"), 12, secondary, line));
    auto* text = new QLabel(line);
    text->setObjectName(QStringLiteral("exclusionText"));
    const QString shownText = QString::fromStdString(sources::displayText(entry));
    // A long path loses its middle, so its start and its last folder stay readable within 380
    // pixels. The whole text is kept in the tooltip and in the property that exclusionRows()
    // reads.
    text->setText(text->fontMetrics().elidedText(shownText, Qt::ElideMiddle, 380));
    text->setToolTip(shownText);
    text->setProperty("fullText", shownText);
    layout->addWidget(text, 1);
    auto* remove = new QPushButton(line);
    remove->setObjectName(QStringLiteral("removeExclusion"));
    remove->setFlat(true);
    remove->setIcon(look::symbolIcon("xmark.circle.fill", secondary));
    remove->setToolTip(qs(sources::kStopExcluding));
    remove->setAccessibleName(qs(sources::kStopExcluding));
    // The row is rebuilt by the store's change; the entry is copied, not the row.
    connect(remove, &QPushButton::clicked, this, [this, entry] { sources::removeExclusion(services_.store, entry); });
    layout->addWidget(remove);
    rows_->addWidget(line);
    // A child created after its parent came on screen starts hidden, so it is shown here without
    // waiting for the layout to do it.
    line->show();
  }
}

QStringList SourcesTab::exclusionRows() const {
  // Reads the layout and not the children of exclusionBlock_, because removed rows remain children
  // there until their deferred deletion.
  QStringList out;
  for (int i = 0; i < rows_->count(); ++i)
    if (auto* text = rows_->itemAt(i)->widget()->findChild<QLabel*>(QStringLiteral("exclusionText")))
      out << text->property("fullText").toString();
  return out;
}

QPushButton* SourcesTab::removeButton(int index) const {
  // With two rows, indexes 0 and 1 give a button, while -1 and 2 give null. A button is good only
  // until the list changes, as its row is then replaced.
  if (index < 0 || index >= rows_->count()) return nullptr;
  return rows_->itemAt(index)->widget()->findChild<QPushButton*>(QStringLiteral("removeExclusion"));
}

}  // namespace halyard
