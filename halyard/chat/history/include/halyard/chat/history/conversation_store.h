#pragma once
// The chat's past conversations, kept in "conversations.sqlite" in the app's data folder and
// used from the main thread only, over one connection. A save replaces the whole stored
// conversation in one transaction, so a failed save leaves the earlier copy as it was. Reads
// give what they got (possibly nothing) on a failed statement: callers treat an unreadable
// history like an empty one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/sqlite.h"
#include "halyard/transcript/chat_message.h"
#include "halyard/base/foundation/agent_error.h"
#include "halyard/base/foundation/app_paths.h"
#include "halyard/base/foundation/clock.h"

namespace halyard {

// One row of the history list.
struct ConversationSummary {
  std::string id;
  std::string title;
  Clock::WallTime updated;  // time of the last save
  int64_t messageCount = 0;

  bool operator==(const ConversationSummary&) const = default;
};

class ConversationStore {
 public:
  // A value bound to one statement parameter.
  struct Blob {
    std::string bytes;
  };
  using Binding = std::variant<std::monostate, std::string, int64_t, double, Blob>;

  // Larger attachment data and thumbnails are stored as NULL rather than failing the save.
  static constexpr size_t maxAttachmentBytes = 2'097'152;
  static constexpr size_t maxThumbnailBytes = 262'144;

  // Opens (creating it, readable by the user only) and migrates the file. The error is a
  // config error "could not open the conversation history: <SQLite's message>".
  static AgentResult<ConversationStore> open(const std::filesystem::path& file, const Clock& clock);
  // The file in the app's data folder, whose folder is made first.
  static AgentResult<ConversationStore> openDefault(const AppPaths& paths, const Clock& clock);

  // Replaces the stored conversation with these messages; an empty list changes nothing.
  void save(std::string_view id, std::string_view title, const std::vector<ChatMessage>& messages);
  // The stored messages in order, with fresh ids; empty when none or unreadable.
  std::vector<ChatMessage> load(std::string_view id);
  std::optional<std::string> title(std::string_view id);
  // Newest save first.
  std::vector<ConversationSummary> list(int64_t limit);
  void rename(std::string_view id, std::string_view title);
  // Removes the conversation with its messages and their rows.
  void remove(std::string_view id);
  void removeAll();
  // Runs one statement with its parameters bound in order; failures are dropped.
  void execute(std::string_view sql, const std::vector<Binding>& bindings);

  common::sqlite::Connection& connection() { return db_; }

 private:
  ConversationStore(common::sqlite::Connection db, const Clock& clock) : db_(std::move(db)), clock_(&clock) {}

  common::sqlite::Connection db_;
  const Clock* clock_;
};

namespace conversation_sql {
inline constexpr std::string_view rename = "UPDATE conversations SET title = ? WHERE id = ?";
inline constexpr std::string_view remove = "DELETE FROM conversations WHERE id = ?";
inline constexpr std::string_view removeAll = "DELETE FROM conversations";
}  // namespace conversation_sql

// Brings a file of any earlier layout to the current one (user_version 2).
void migrateConversationSchema(common::sqlite::Connection& db);

}  // namespace halyard
