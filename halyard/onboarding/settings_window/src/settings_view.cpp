/*
 * Puts the three settings pages into one tab widget and keeps its current tab and the
 * SettingsRouter's tab equal in both directions.
 */
#include "halyard/onboarding/settings_window/settings_view.h"

#include <QTabWidget>
#include <QVBoxLayout>

#include "halyard/ui/look/symbols.h"

namespace halyard {

SettingsView::SettingsView(Services services, QWidget* parent) : QWidget(parent), router_(services.router) {
  setObjectName(QStringLiteral("settingsView"));
  setFixedWidth(kWidth);
  setMinimumHeight(kMinimumHeight);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  tabs_ = new QTabWidget(this);
  tabs_->setDocumentMode(true);
  sources_ = new SourcesTab(std::move(services.sources), tabs_);
  // Without a modelPane function an empty page takes its place, so the tab positions stay the
  // same.
  QWidget* model = services.modelPane ? services.modelPane(tabs_) : new QWidget(tabs_);
  devices_ = new DevicesTab(std::move(services.devices), tabs_);
  for (SettingsRouter::Tab tab : SettingsRouter::kTabs) {
    QWidget* page = tab == SettingsRouter::Tab::sources ? static_cast<QWidget*>(sources_)
                    : tab == SettingsRouter::Tab::model ? model
                                                        : static_cast<QWidget*>(devices_);
    const auto label = tabLabel(tab);
    tabs_->addTab(page, look::symbolIcon(tabSymbol(tab)), QString::fromUtf8(label.data(), qsizetype(label.size())));
  }
  // Selected before the connections below: addTab() makes the first page current and signals it,
  // which would otherwise overwrite the router's tab. The cast needs the enum values to match the
  // positions in kTabs.
  tabs_->setCurrentIndex(static_cast<int>(router_.tab()));
  connect(tabs_, &QTabWidget::currentChanged, this,
          [this](int index) { router_.setTab(SettingsRouter::kTabs[size_t(index)]); });
  // The two connections don't loop: setting the index that is already current emits nothing.
  connect(&router_, &SettingsRouter::tabChanged, this,
          [this](SettingsRouter::Tab tab) { tabs_->setCurrentIndex(static_cast<int>(tab)); });
  column->addWidget(tabs_);
}

}  // namespace halyard
