#pragma once
// One row of the Library tab's "Recently indexed" list: a document as quarry listed it. Whether
// its file is still on disk is checked afresh on every use, so a deleted or unresolved document
// degrades to a row that can still be asked about and copied but not opened.
//
// quarry's rows are outside input (a document's type comes from the model's reading of its
// text), so opening and revealing go through `openable`: a listed path outside the document
// root is shown but never opened.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "halyard/base/foundation/event_bus.h"
#include "halyard/library/document_browser/browser_items.h"
#include "halyard/library/document_browser/desktop.h"
#include "halyard/library/document_browser/document_browser_model.h"
#include "halyard/library/index_status/index_status.h"

namespace halyard {

class RecentDocument {
 public:
  explicit RecentDocument(IndexStatus::Item item) : item_(std::move(item)) {}

  const IndexStatus::Item& item() const { return item_; }

  // fileURL is known and a file exists there.
  bool isPresent() const;
  // "doc.text" when present, else "doc.text.fill".
  std::string symbol() const;
  // The file's path when present, else "File not found at <path>".
  std::string tooltip() const;
  // The hover card's entry: the file's own size and date (the listed date when it has none);
  // nothing without fileURL.
  std::optional<DocumentBrowserModel::Entry> hoverEntry() const;
  // Ask About This, a divider, Open and Show in File Manager (only when present), Copy Path.
  std::vector<MenuItem> contextItems() const;

  // Opens the file in its application when it is present and inside `root`.
  void open(Desktop& desktop, const std::optional<std::filesystem::path>& root) const;
  // Shows the file in the file manager when it is inside `root`.
  void reveal(Desktop& desktop, const std::optional<std::filesystem::path>& root) const;
  // fileURL when known, else the listed path.
  void copyPath(Desktop& desktop) const;
  void askAbout(EventBus& bus) const;
  void perform(EntryAction action, Desktop& desktop, EventBus& bus,
               const std::optional<std::filesystem::path>& root) const;

 private:
  IndexStatus::Item item_;
};

}  // namespace halyard
