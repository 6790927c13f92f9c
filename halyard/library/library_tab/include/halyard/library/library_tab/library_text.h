#pragma once
// The words and numbers of the Library tab, derived afresh from the index monitor on every
// redraw: the line under the title, the documents and messages cards, the catch-up note, the
// error lines and the chat rows. Relative dates go through the formatter given (the app passes
// libraryRelativeFormatter()).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "halyard/base/foundation/clock.h"
#include "halyard/library/index_monitor/index_monitor.h"
#include "halyard/library/index_status/index_status.h"
#include "halyard/library/formats/library_formats.h"

namespace halyard {

// What the tab reads of the monitor.
struct LibraryFacts {
  IndexStatus status;
  bool isIndexing = false;
  std::optional<Clock::WallTime> lastUpdated;
  std::optional<std::string> documentsETA;
  std::optional<std::string> attachmentsETA;
  int64_t stalledPending = 0;

  static LibraryFacts of(const IndexMonitor& monitor);
};

struct LibraryText {
  const RelativeDateFormatter& dates;
  Clock::WallTime now;

  static constexpr int kChatRowsShown = 8;
  static constexpr const char* kCatchUpNote =
      "Still catching up on your library. The newest files and messages are indexed first, so you can ask "
      "about "
      "recent things right away — and indexing steps aside whenever you're talking to the assistant. A large "
      "library can take a few hours the first time.";

  // "Checking…" before the first refresh, else "Everything stays on this computer · checked <when>".
  std::string statusLine(const LibraryFacts& facts) const;

  std::string documentsCount(const LibraryFacts& facts) const;  // the indexed count
  // The bar's value while indexing: the embedded fraction.
  std::optional<double> documentsProgress(const LibraryFacts& facts) const;
  std::string documentsDetail(const LibraryFacts& facts) const;

  std::string messagesCount(const LibraryFacts& facts) const;  // "12" or "200+"
  // The attachments' progress when both counts are known and above 0.
  std::optional<double> messagesProgress(const LibraryFacts& facts) const;
  std::string messagesDetail(const LibraryFacts& facts) const;

  // A document backlog above 0, or attachments with both counts above 0.
  static bool showsCatchUpNote(const IndexStatus& status);
  // Why the documents could not be read, else why their passages wait for vectors.
  static std::optional<std::string> documentsProblem(const IndexStatus& status);
  // The documents' problem then "Messages: <error>", each when present.
  static std::vector<std::string> errorLines(const IndexStatus& status);

  struct ChatRow {
    std::string symbol;  // "person.2" for a group chat, else "person"
    std::string name;
    std::string count;
    std::optional<std::string> last;
    bool operator==(const ChatRow&) const = default;
  };
  // The first eight chats.
  std::vector<ChatRow> chatRows(const IndexStatus& status) const;
};

}  // namespace halyard
