/*
 * Turns one copy of the monitor's facts into the tab's strings, keeping nothing between calls. The
 * detail lines collect only the parts that apply and then join them, so a missing value leaves no
 * stray separator. Optional values are tested before use throughout, and an unknown count is
 * treated like 0 when deciding whether a backlog is shown.
 */
#include "halyard/library/library_tab/library_text.h"

#include <cmath>

namespace halyard {

namespace {

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += " · ";
    out += part;
  }
  return out;
}

}  // namespace

LibraryFacts LibraryFacts::of(const IndexMonitor& monitor) {
  // Filled by position, so the order must match the fields of LibraryFacts; the two ETA texts
  // could be swapped without a compile error.
  return {monitor.status(),       monitor.isIndexing(),     monitor.lastUpdated(),
          monitor.documentsETA(), monitor.attachmentsETA(), monitor.stalledPending()};
}

std::string LibraryText::statusLine(const LibraryFacts& facts) const {
  if (!facts.lastUpdated) return "Checking…";
  return "Everything stays on this computer · checked " + dates.format(*facts.lastUpdated, now);
}

std::string LibraryText::documentsCount(const LibraryFacts& facts) const {
  return std::to_string(facts.status.documents.indexed);
}

std::optional<double> LibraryText::documentsProgress(const LibraryFacts& facts) const {
  // No bar outside indexing, even when some passages are still without vectors.
  if (!facts.isIndexing) return std::nullopt;
  return facts.status.documents.embeddedFraction();
}

std::string LibraryText::documentsDetail(const LibraryFacts& facts) const {
  const IndexStatus::Documents& d = facts.status.documents;
  const bool backlog = d.backlogFiles && *d.backlogFiles > 0;
  std::vector<std::string> parts;
  // With 3100 of 3400 embedded and 12 files waiting, indexing reads "Embedding 3100 of 3400
  // passages · 12 files to go"; otherwise the line starts "3400 passages" and ends "12 files
  // queued", with the scan time between them when known. Stalled passages are named only when not
  // indexing.
  if (facts.isIndexing) {
    parts.push_back("Embedding " + std::to_string(d.embedded) + " of " + std::to_string(d.chunks) +
                    " passages");
    if (backlog) parts.push_back(std::to_string(*d.backlogFiles) + " files to go");
    if (facts.documentsETA) parts.push_back(*facts.documentsETA);
  } else {
    parts.push_back(std::to_string(d.chunks) + " passages");
    if (d.lastScan) parts.push_back("scanned " + dates.format(*d.lastScan, now));
    if (backlog) parts.push_back(std::to_string(*d.backlogFiles) + " files queued");
    if (facts.stalledPending > 0) parts.push_back(std::to_string(facts.stalledPending) + " not embedded");
  }
  return joined(parts);
}

std::string LibraryText::messagesCount(const LibraryFacts& facts) const {
  return facts.status.messages.chatsLabel();
}

std::optional<double> LibraryText::messagesProgress(const LibraryFacts& facts) const {
  return facts.status.messages.attachments.progress();
}

std::string LibraryText::messagesDetail(const LibraryFacts& facts) const {
  const IndexStatus::Messages& m = facts.status.messages;
  const IndexStatus::Messages::Attachments& a = m.attachments;
  // Without a newest message the line stops here, so attachment counts are not shown either.
  if (!m.mostRecent) return "No messages indexed";
  std::vector<std::string> parts;
  parts.push_back(std::string(m.isFresh(now) ? "Up to date" : "May be stale") + " · newest " +
                  dates.format(*m.mostRecent, now));
  if (a.enabled) {
    // Progress is asked first. It is empty when nothing remains or a count is unknown, and the
    // next two branches tell those apart; with nothing read and no caught-up state, no part is
    // added.
    if (const auto progress = a.progress()) {
      // Cut, not rounded: 5 remaining of 120 is 95.8 and shows as 95%.
      const auto percent = static_cast<int64_t>(std::trunc(*progress * 100));
      std::string part =
          "importing attachments " + std::to_string(percent) + "% · " + std::to_string(a.read) + " read";
      if (facts.attachmentsETA) part += " · " + *facts.attachmentsETA;
      parts.push_back(std::move(part));
    } else if (a.isCaughtUp()) {
      parts.push_back(std::to_string(a.read) + " attachments read");
    } else if (a.read > 0) {
      parts.push_back(std::to_string(a.read) + " attachments read so far");
    }
  }
  return joined(parts);
}

bool LibraryText::showsCatchUpNote(const IndexStatus& status) {
  const auto& backlog = status.documents.backlogFiles;
  const auto& a = status.messages.attachments;
  // Looks at the counts alone, not at whether attachments are enabled.
  return (backlog && *backlog > 0) || (a.remaining && a.total && *a.remaining > 0 && *a.total > 0);
}

std::optional<std::string> LibraryText::documentsProblem(const IndexStatus& status) {
  // A failure to read the documents hides the embedding problem. The latter is reported only while
  // passages wait, such as 3400 - 3100 = 300; with none pending the error has no effect on this
  // line.
  if (status.documentsError) return "Documents: " + *status.documentsError;
  if (status.embeddingError && status.documents.pendingEmbeddings() > 0) {
    return "Documents: passages can't be embedded (" + *status.embeddingError +
           "). Keyword search still works; they are embedded once the embedding model can be reached.";
  }
  return std::nullopt;
}

std::vector<std::string> LibraryText::errorLines(const IndexStatus& status) {
  std::vector<std::string> lines;
  if (const auto documents = documentsProblem(status)) lines.push_back(*documents);
  if (status.messagesError) lines.push_back("Messages: " + *status.messagesError);
  return lines;
}

std::vector<LibraryText::ChatRow> LibraryText::chatRows(const IndexStatus& status) const {
  std::vector<ChatRow> rows;
  for (const IndexStatus::Chat& chat : status.recentChats) {
    // Tested before adding, so the list stops at eight and keeps the order of the status.
    if (rows.size() == kChatRowsShown) break;
    // Matches "group" anywhere in the kind, in lower case only; an empty kind gets the single
    // person.
    rows.push_back({chat.kind.find("group") != std::string::npos ? "person.2" : "person", chat.name,
                    std::to_string(chat.messages),
                    chat.last ? std::optional(dates.format(*chat.last, now)) : std::nullopt});
  }
  return rows;
}

}  // namespace halyard
