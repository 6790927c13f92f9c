/*
 * Turns one index item into what a list row shows and does: symbol, tooltip, hover facts and menu.
 * The disk is asked afresh on each call, so answers can change between calls. Actions enter
 * through perform; opening and revealing first pass the path through openable, while copying and
 * asking use the item's text alone.
 */
#include "halyard/library/library_tab/recent_document.h"

#include <system_error>

#include "halyard/tools/citations/openable.h"

namespace halyard {

namespace fs = std::filesystem;

bool RecentDocument::isPresent() const {
  if (!item_.fileURL) return false;
  // With an error_code a failed lookup doesn't throw; it counts as not present.
  std::error_code ec;
  return fs::exists(*item_.fileURL, ec);
}

std::string RecentDocument::symbol() const { return isPresent() ? "doc.text" : "doc.text.fill"; }

std::string RecentDocument::tooltip() const {
  return isPresent() ? *item_.fileURL : "File not found at " + item_.path;
}

std::optional<DocumentBrowserModel::Entry> RecentDocument::hoverEntry() const {
  if (!item_.fileURL) return std::nullopt;
  DocumentBrowserModel::Entry entry;
  entry.url = *item_.fileURL;
  entry.name = item_.name;
  entry.relPath = item_.path;
  entry.indexed = item_;
  // Each query has its own error, so a vanished file still yields an entry, without a size and
  // with the indexed date.
  std::error_code sizeError, dateError;
  const auto size = fs::file_size(entry.url, sizeError);
  const auto written = fs::last_write_time(entry.url, dateError);
  if (!sizeError) entry.size = static_cast<int64_t>(size);
  // File times run on their own clock, so to_sys converts them before the cast to the wall clock's
  // precision.
  entry.modified = dateError ? item_.modified
                             : std::optional(std::chrono::time_point_cast<Clock::WallTime::duration>(
                                   std::chrono::file_clock::to_sys(written)));
  return entry;
}

std::vector<MenuItem> RecentDocument::contextItems() const {
  // Asked once, so both file actions agree even if the file vanishes meanwhile.
  const bool present = isPresent();
  return {{"Ask About This", EntryAction::askAbout},
          {"", EntryAction::open},
          {"Open", EntryAction::open, present},
          {std::string(kRevealTitle), EntryAction::reveal, present},
          {"Copy Path", EntryAction::copyPath}};
}

void RecentDocument::open(Desktop& desktop, const std::optional<fs::path>& root) const {
  if (!item_.fileURL) return;
  // When openable returns nothing the desktop isn't called; otherwise its path is opened, not the
  // item's own.
  if (const auto file = openable(*item_.fileURL, root)) desktop.openFile(*file, {});
}

void RecentDocument::reveal(Desktop& desktop, const std::optional<fs::path>& root) const {
  if (!item_.fileURL) return;
  if (const auto file = openable(*item_.fileURL, root)) desktop.reveal(*file);
}

void RecentDocument::copyPath(Desktop& desktop) const {
  desktop.copyText(item_.fileURL.value_or(item_.path));
}

void RecentDocument::askAbout(EventBus& bus) const { postAskAbout(bus, item_.path); }

void RecentDocument::perform(EntryAction action, Desktop& desktop, EventBus& bus,
                             const std::optional<fs::path>& root) const {
  switch (action) {
    case EntryAction::askAbout:
      askAbout(bus);
      return;
    case EntryAction::open:
      open(desktop, root);
      return;
    case EntryAction::reveal:
      reveal(desktop, root);
      return;
    case EntryAction::copyPath:
      copyPath(desktop);
      return;
  }
}

}  // namespace halyard
