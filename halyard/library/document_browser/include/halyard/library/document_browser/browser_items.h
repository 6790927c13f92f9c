#pragma once
// What the browser's small views show and offer for one entry, kept apart from the widgets so
// that it can be checked without a display: the facts of the hover card and the context menu.

#include <string>
#include <string_view>
#include <vector>

#include "halyard/library/document_browser/document_browser_model.h"

namespace halyard {

struct CardFact {
  std::string label;
  std::string value;
  bool operator==(const CardFact&) const = default;
};

// Kind (when the index names one), Indexed ("not yet", "1 passage", "12 passages"), Size,
// Modified; a folder that is not indexed has no Indexed row. Dates in `locale` (empty: the
// default).
std::vector<CardFact> hoverCardFacts(const DocumentBrowserModel::Entry& entry, std::string_view locale = {});

enum class EntryAction { askAbout, open, reveal, copyPath };

struct MenuItem {
  std::string title;  // empty: a divider
  EntryAction action = EntryAction::open;
  bool enabled = true;
  bool operator==(const MenuItem&) const = default;
};

// A folder: Open, Show in File Manager, Copy Path. A file: Ask About This (only when indexed),
// a divider, Open, Show in File Manager, Copy Path.
std::vector<MenuItem> browserContextItems(const DocumentBrowserModel::Entry& entry);

// What the file manager is called in menus and tooltips.
inline constexpr std::string_view kRevealTitle = "Show in File Manager";

// Runs one of the entry's actions through the model (and so through its guards).
void perform(DocumentBrowserModel& model, const DocumentBrowserModel::Entry& entry, EntryAction action);

}  // namespace halyard
