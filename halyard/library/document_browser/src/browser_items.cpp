/*
 * Turns one browser entry into the rows of its hover card and the items of its context menu, and
 * carries a chosen item out on the model. The two builders depend on nothing but their arguments,
 * so they can be compared value by value. The menu and perform() both test `indexed`, so asking
 * about an unindexed file stays without effect even if the disabled item is triggered.
 */
#include "halyard/library/document_browser/browser_items.h"

#include <algorithm>

#include "halyard/ui/display_format/display_format.h"
#include "halyard/library/formats/library_formats.h"

namespace halyard {

std::vector<CardFact> hoverCardFacts(const DocumentBrowserModel::Entry& entry, std::string_view locale) {
  std::vector<CardFact> facts;
  // An unindexed folder gets neither Kind nor Indexed, so with no size and no date its list is
  // empty.
  if (!entry.indexed) {
    if (!entry.isFolder) facts.push_back({"Indexed", "not yet"});
  } else {
    // An absent kind and an empty one are treated alike: no Kind row. "bank_statement" is shown as
    // "bank statement".
    if (entry.indexed->kind && !entry.indexed->kind->empty()) {
      std::string kind = *entry.indexed->kind;
      std::replace(kind.begin(), kind.end(), '_', ' ');
      facts.push_back({"Kind", kind});
    }
    const int64_t chunks = entry.indexed->chunks;
    // Exactly 1 takes the singular; 0 gives "0 passages".
    facts.push_back({"Indexed", std::to_string(chunks) + (chunks == 1 ? " passage" : " passages")});
  }
  if (entry.size) facts.push_back({"Size", display_format::byteCount(*entry.size)});
  if (entry.modified) facts.push_back({"Modified", dateAndTime(*entry.modified, locale)});
  return facts;
}

std::vector<MenuItem> browserContextItems(const DocumentBrowserModel::Entry& entry) {
  const std::string reveal(kRevealTitle);
  if (entry.isFolder)
    return {{"Open", EntryAction::open}, {reveal, EntryAction::reveal}, {"Copy Path", EntryAction::copyPath}};
  // The third value is `enabled`. In the divider the action is only a filler, since the empty
  // title is what marks it.
  return {{"Ask About This", EntryAction::askAbout, entry.indexed.has_value()},
          {"", EntryAction::open},
          {"Open", EntryAction::open},
          {reveal, EntryAction::reveal},
          {"Copy Path", EntryAction::copyPath}};
}

void perform(DocumentBrowserModel& model, const DocumentBrowserModel::Entry& entry, EntryAction action) {
  switch (action) {
    case EntryAction::askAbout:
      if (entry.indexed) model.askAbout(entry);
      return;
    case EntryAction::open:
      model.openEntry(entry);
      return;
    case EntryAction::reveal:
      model.revealEntry(entry);
      return;
    case EntryAction::copyPath:
      model.copyPath(entry);
      return;
  }
}

}  // namespace halyard
