/*
 * Runs a modal folder dialog and passes the result to ExcludeFolderChoice, which also supplies the
 * texts and the starting folder.
 */
#include "halyard/onboarding/tour_views/folder_chooser.h"

#include <QAbstractItemView>
#include <QFileDialog>

#include "halyard/onboarding/tour/tour_sources.h"

namespace halyard {

void chooseFoldersToExclude(QWidget* parent, SettingsStore& store) {
  QFileDialog dialog(parent, QString::fromUtf8(ExcludeFolderChoice::kMessage));
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly);
  // Only Qt's own dialog lets several folders be picked at once.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  // Directory mode alone picks a single folder, so the dialog's item views are switched to
  // extended selection. This needs the widget dialog chosen above: a native one has no child views
  // to find.
  for (auto* view : dialog.findChildren<QAbstractItemView*>())
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
  dialog.setLabelText(QFileDialog::Accept, QString::fromUtf8(ExcludeFolderChoice::kPrompt));
  if (const auto start = ExcludeFolderChoice::startFolder(store))
    dialog.setDirectory(QString::fromStdString(start->string()));
  if (dialog.exec() != QDialog::Accepted) return;
  std::vector<std::filesystem::path> folders;
  for (const QString& folder : dialog.selectedFiles()) folders.emplace_back(folder.toStdString());
  ExcludeFolderChoice::apply(store, folders);
}

}  // namespace halyard
