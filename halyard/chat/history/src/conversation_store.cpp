/*
 * Saves chat messages to SQLite as one row per message plus child rows for activity, attachments
 * and citations, and rebuilds them on load. Writing goes through run for single statements and
 * through Inserts and runAgain for the repeated ones, each handing the first error up so that the
 * surrounding transaction can roll back. Reading goes through query and a step loop that keeps the
 * rows it got. Child rows hang on the message's row id and are deleted by foreign-key cascade, so
 * open must switch foreign keys on before anything is saved or removed.
 */
#include "halyard/chat/history/conversation_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace halyard {
namespace {

using common::sqlite::Connection;
using common::sqlite::SqlResult;
using common::sqlite::Statement;

// On a known id the update branch leaves created_at alone, so the first save's time survives.
// Updating in place also keeps the parent row; an INSERT OR REPLACE would delete it and cascade to
// its messages.
constexpr std::string_view upsertSql =
    "INSERT INTO conversations (id, title, created_at, updated_at)\nVALUES (?, ?, ?, ?)\n"
    "ON CONFLICT(id) DO UPDATE SET title = excluded.title, updated_at = excluded.updated_at";
// Names the messages alone: their activity, attachment and citation rows follow through ON DELETE
// CASCADE.
constexpr std::string_view clearMessagesSql = "DELETE FROM messages WHERE convo = ?";
constexpr std::string_view messageSql =
    "INSERT INTO messages (convo, ordinal, role, body, thinking, failure, note)\nVALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view activitySql =
    "INSERT INTO activity (message, ordinal, tool, arguments, state, detail)\nVALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view attachmentSql =
    "INSERT INTO attachments (message, ordinal, name, data) VALUES (?, ?, ?, ?)";
constexpr std::string_view citationSql =
    "INSERT INTO citations (message, ordinal, name, path, file_url, detail, thumbnail)\nVALUES (?, ?, ?, ?, ?, ?, ?)";
// The row id is selected as the key for the three child queries and does not become the message's
// id.
constexpr std::string_view loadMessagesSql =
    "SELECT id, role, body, thinking, failure, note FROM messages WHERE convo = ? ORDER BY ordinal";
constexpr std::string_view loadActivitySql =
    "SELECT tool, arguments, state, detail FROM activity WHERE message = ? ORDER BY ordinal";
constexpr std::string_view loadCitationsSql =
    "SELECT name, path, file_url, detail, thumbnail FROM citations\nWHERE message = ? ORDER BY ordinal";
constexpr std::string_view loadAttachmentsSql =
    "SELECT name, data FROM attachments WHERE message = ? ORDER BY ordinal";
constexpr std::string_view titleSql = "SELECT title FROM conversations WHERE id = ?";
// The LEFT JOIN keeps a conversation that has no messages, and COUNT(m.id) skips the NULL it
// yields, so such a row counts 0 where COUNT(*) would say 1.
constexpr std::string_view listSql =
    "SELECT c.id, c.title, c.updated_at, COUNT(m.id)\nFROM conversations c LEFT JOIN messages m ON m.convo = c.id\n"
    "GROUP BY c.id ORDER BY c.updated_at DESC LIMIT ?";

// Binds the values in order, counting from 1 as SQLite numbers its parameters, and stops at the
// first failure. The order of a binding list must therefore match the order of the question marks
// in its SQL.
SqlResult<void> bindAll(Statement& stmt, const std::vector<ConversationStore::Binding>& bindings) {
  int index = 1;
  for (const auto& binding : bindings) {
    SqlResult<void> bound = std::visit(
        [&](const auto& value) -> SqlResult<void> {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::monostate>) return stmt.bind_null(index);
          else if constexpr (std::is_same_v<T, ConversationStore::Blob>) return stmt.bind_blob(index, value.bytes);
          else return stmt.bind(index, value);
        },
        binding);
    if (!bound.ok()) return bound;
    ++index;
  }
  return {};
}

// One statement run to its end, every step checked: a save stops at the first failure.
SqlResult<void> run(Connection& db, std::string_view sql, const std::vector<ConversationStore::Binding>& bindings) {
  auto stmt = db.prepare(sql);
  if (!stmt.ok()) return common::fail(std::move(stmt).error());
  if (auto bound = bindAll(*stmt, bindings); !bound.ok()) return bound;
  return stmt->run();
}

// An absent text becomes NULL and an empty one stays an empty string, so the two are still
// distinct after a load.
ConversationStore::Binding optionalText(const std::optional<std::string>& text) {
  if (!text) return std::monostate{};
  return *text;
}

// The cap itself is allowed: with a cap of 262144, a thumbnail of 262144 bytes is kept and one of
// 262145 becomes NULL. Empty bytes are stored as an empty blob, not as NULL.
ConversationStore::Binding cappedBlob(const std::optional<std::string>& bytes, size_t cap) {
  if (!bytes || bytes->size() > cap) return std::monostate{};
  return ConversationStore::Blob{*bytes};
}

// These words are the stored format that loadActivity compares against. Changing "done" or
// "failed" here alone would make newly saved calls load as unfinished.
std::string_view stateText(ToolActivity::State::Kind kind) {
  switch (kind) {
    case ToolActivity::State::Kind::running: return "running";
    case ToolActivity::State::Kind::done: return "done";
    case ToolActivity::State::Kind::failed: return "failed";
  }
  return "running";
}

// The four insert statements of one save, each prepared once and run once per row.
struct Inserts {
  Statement message, activity, attachment, citation;

  // Pairs each member with its SQL and gives up at the first statement that does not prepare, so a
  // caller holding an Inserts has all four ready.
  static SqlResult<Inserts> prepare(Connection& db) {
    Inserts inserts;
    for (auto [slot, sql] : {std::pair{&inserts.message, messageSql}, {&inserts.activity, activitySql},
                             {&inserts.attachment, attachmentSql}, {&inserts.citation, citationSql}}) {
      auto stmt = db.prepare(sql);
      if (!stmt.ok()) return common::fail(std::move(stmt).error());
      *slot = std::move(stmt).value();
    }
    return inserts;
  }
};

// The reset has to come first, because SQLite refuses new bindings on a statement that has been
// stepped and not reset. Reset keeps the old bindings, so each call must pass a value for every
// parameter, NULL included, or the previous row's value would be written again.
SqlResult<void> runAgain(Statement& stmt, const std::vector<ConversationStore::Binding>& bindings) {
  if (auto reset = stmt.reset(); !reset.ok()) return reset;
  if (auto bound = bindAll(stmt, bindings); !bound.ok()) return bound;
  return stmt.run();
}

// Writes the message row first, since its row id is what the child rows refer to. The child loops
// number their rows from 0, and that ordinal is what restores the order on load.
SqlResult<void> insertMessage(Connection& db, Inserts& inserts, std::string_view id, int64_t position,
                              const ChatMessage& message) {
  const std::vector<ConversationStore::Binding> row{std::string(id), position,
                                                   std::string(ChatMessage::roleText(message.role)), message.text,
                                                   message.thinking, optionalText(message.failure),
                                                   optionalText(message.note)};
  if (auto inserted = runAgain(inserts.message, row); !inserted.ok()) return inserted;
  // Read before any child row goes in: each later insert on this connection changes
  // last_insert_rowid, and the following children would then point at the wrong message.
  const int64_t rowId = db.last_insert_rowid();
  for (size_t q = 0; q < message.activity.size(); ++q) {
    const auto& entry = message.activity[q];
    ConversationStore::Binding detail = std::monostate{};
    // A running call has no result text yet, so its detail stays NULL; a finished or failed one
    // stores its text.
    if (entry.state.kind != ToolActivity::State::Kind::running) detail = entry.state.text;
    auto inserted = runAgain(inserts.activity, {rowId, static_cast<int64_t>(q), entry.tool, entry.arguments,
                                                std::string(stateText(entry.state.kind)), detail});
    if (!inserted.ok()) return inserted;
  }
  for (size_t q = 0; q < message.attachments.size(); ++q) {
    const auto& attachment = message.attachments[q];
    auto inserted = runAgain(inserts.attachment, {rowId, static_cast<int64_t>(q), attachment.name,
                                                  cappedBlob(attachment.data, ConversationStore::maxAttachmentBytes)});
    if (!inserted.ok()) return inserted;
  }
  for (size_t q = 0; q < message.citations.size(); ++q) {
    const auto& citation = message.citations[q];
    auto inserted = runAgain(inserts.citation,
                             {rowId, static_cast<int64_t>(q), citation.name, citation.path,
                              optionalText(citation.fileURL), optionalText(citation.detail),
                              cappedBlob(citation.thumbnail, ConversationStore::maxThumbnailBytes)});
    if (!inserted.ok()) return inserted;
  }
  return {};
}

// Hands back a statement that is bound but not yet stepped. A failed prepare and a failed bind
// both give nullopt, which the callers turn into an empty result.
std::optional<Statement> query(Connection& db, std::string_view sql, const ConversationStore::Binding& key) {
  auto stmt = db.prepare(sql);
  if (!stmt.ok() || !bindAll(*stmt, {key}).ok()) return std::nullopt;
  return std::move(stmt).value();
}

std::vector<ToolActivity> loadActivity(Connection& db, int64_t rowId) {
  std::vector<ToolActivity> rows;
  auto stmt = query(db, loadActivitySql, rowId);
  if (!stmt) return rows;
  // The loop ends the same way after the last row and on a failed step, so a read error part way
  // keeps the entries already collected.
  for (auto row = stmt->step(); row.ok() && *row; row = stmt->step()) {
    ToolActivity entry;
    entry.id = Uuid::random();
    entry.tool = stmt->text(0);
    entry.arguments = stmt->text(1);
    // A stored "running" falls into the last branch below: nothing can still be working on a call
    // read back from disk, so it is shown as failed.
    const std::string state = stmt->text(2);
    std::string detail = stmt->text(3);
    if (state == "done") entry.state = ToolActivity::State::done(std::move(detail));
    else if (state == "failed") entry.state = ToolActivity::State::failed(std::move(detail));
    else entry.state = ToolActivity::State::failed("didn't finish");  // the app stopped mid-call
    rows.push_back(std::move(entry));
  }
  return rows;
}

std::vector<Citation> loadCitations(Connection& db, int64_t rowId) {
  std::vector<Citation> rows;
  auto stmt = query(db, loadCitationsSql, rowId);
  if (!stmt) return rows;
  for (auto row = stmt->step(); row.ok() && *row; row = stmt->step()) {
    // The optional readers keep NULL apart from an empty value, matching what optionalText and
    // cappedBlob wrote.
    rows.push_back(Citation{stmt->text(0), stmt->text(1), stmt->optional_text(2), stmt->optional_text(3),
                            stmt->optional_blob(4)});
  }
  return rows;
}

std::vector<ChatAttachment> loadAttachments(Connection& db, int64_t rowId) {
  std::vector<ChatAttachment> rows;
  auto stmt = query(db, loadAttachmentsSql, rowId);
  if (!stmt) return rows;
  for (auto row = stmt->step(); row.ok() && *row; row = stmt->step()) {
    ChatAttachment attachment;
    // The current layout declares the name NOT NULL, but CREATE TABLE IF NOT EXISTS leaves an
    // existing looser table in place, so a NULL can still turn up here.
    attachment.name = stmt->is_null(0) ? "Photo" : stmt->text(0);
    attachment.data = stmt->optional_blob(1);
    rows.push_back(std::move(attachment));
  }
  return rows;
}

}  // namespace

AgentResult<ConversationStore> ConversationStore::open(const std::filesystem::path& file, const Clock& clock) {
  // Made private before SQLite first writes it; the journal files take the file's mode.
  if (int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) {
    (void)::fchmod(fd, 0600);
    ::close(fd);
  }
  auto db = Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db.ok()) {
    const std::string message = db.error().message.empty() ? "unknown error" : db.error().message;
    return common::fail(AgentError::config("could not open the conversation history: " + message));
  }
  (void)db->exec("PRAGMA foreign_keys = ON");
  // Thumbnails make most of a save's bytes: large pages write them in far fewer pieces. Only a
  // new, empty file takes the size; an existing file keeps its own.
  (void)db->exec("PRAGMA page_size = 65536");
  (void)db->exec("PRAGMA journal_mode = WAL");
  migrateConversationSchema(*db);
  return ConversationStore(std::move(db).value(), clock);
}

AgentResult<ConversationStore> ConversationStore::openDefault(const AppPaths& paths, const Clock& clock) {
  (void)paths.ensureAppData();  // a missing folder makes the open fail with SQLite's reason
  return open(paths.conversationsFile(), clock);
}

// The foreign keys dictate the order: the conversation row must exist before its messages, and the
// old messages go before the new ones arrive. BEGIN IMMEDIATE takes the write lock at the start,
// so a file locked by another writer fails the save before any row is touched.
void ConversationStore::save(std::string_view id, std::string_view title, const std::vector<ChatMessage>& messages) {
  // Without this return, an empty list would still retitle the conversation and delete its stored
  // messages.
  if (messages.empty()) return;
  // Times are stored as fractional seconds since the clock's epoch; list turns them back into a
  // WallTime.
  const double now = std::chrono::duration<double>(clock_->wallNow().time_since_epoch()).count();
  // All or nothing: a failure anywhere rolls back, so the stored copy stays whole and no row
  // attaches to another message's row id. Callers get no error either way.
  (void)common::sqlite::transaction(
      db_,
      [&]() -> SqlResult<void> {
        // Passes the same time twice: a new row gets it as both creation and update time, an
        // existing row takes just the second.
        if (auto up = run(db_, upsertSql, {std::string(id), std::string(title), now, now}); !up.ok()) return up;
        if (auto cleared = run(db_, clearMessagesSql, {std::string(id)}); !cleared.ok()) return cleared;
        auto inserts = Inserts::prepare(db_);
        if (!inserts.ok()) return common::fail(std::move(inserts).error());
        for (size_t p = 0; p < messages.size(); ++p) {
          if (auto inserted = insertMessage(db_, *inserts, id, static_cast<int64_t>(p), messages[p]); !inserted.ok())
            return inserted;
        }
        return {};
      },
      "BEGIN IMMEDIATE");
}

// Runs three child queries per message while the message query is still open, each on its own
// statement, so the outer loop's position is not disturbed.
std::vector<ChatMessage> ConversationStore::load(std::string_view id) {
  std::vector<ChatMessage> messages;
  auto stmt = query(db_, loadMessagesSql, std::string(id));
  if (!stmt) return messages;
  for (auto row = stmt->step(); row.ok() && *row; row = stmt->step()) {
    const int64_t rowId = stmt->int64(0);
    // Anything but "user", a NULL included, is read as the assistant's, so an unknown role does
    // not lose the message.
    const auto role = stmt->optional_text(1) == "user" ? ChatMessage::Role::user : ChatMessage::Role::assistant;
    ChatMessage message(role, stmt->text(2));
    message.thinking = stmt->text(3);
    message.failure = stmt->optional_text(4);
    message.note = stmt->optional_text(5);
    // A message read from disk has no reply in progress, even if it was saved in the middle of
    // one, so both flags are set to the finished state.
    message.isStreaming = false;
    message.hasHeardBack = true;
    message.activity = loadActivity(db_, rowId);
    message.citations = loadCitations(db_, rowId);
    message.attachments = loadAttachments(db_, rowId);
    messages.push_back(std::move(message));
  }
  return messages;
}

// An unknown id and a failed read both give nullopt, so the caller cannot tell them apart.
std::optional<std::string> ConversationStore::title(std::string_view id) {
  auto stmt = query(db_, titleSql, std::string(id));
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row.ok() || !*row) return std::nullopt;
  return stmt->optional_text(0);
}

// The limit goes straight into SQL, where SQLite takes a negative number as no limit and 0 as no
// rows.
std::vector<ConversationSummary> ConversationStore::list(int64_t limit) {
  std::vector<ConversationSummary> rows;
  auto stmt = query(db_, listSql, limit);
  if (!stmt) return rows;
  for (auto row = stmt->step(); row.ok() && *row; row = stmt->step()) {
    const auto updated = std::chrono::duration_cast<Clock::WallTime::duration>(
        std::chrono::duration<double>(stmt->real(2)));
    rows.push_back(ConversationSummary{stmt->text(0), stmt->text(1), Clock::WallTime(updated), stmt->int64(3)});
  }
  return rows;
}

void ConversationStore::rename(std::string_view id, std::string_view title) {
  execute(conversation_sql::rename, {std::string(title), std::string(id)});
}

// One DELETE on the parent row is enough, as the cascade runs from conversations to messages and
// on to their child rows.
void ConversationStore::remove(std::string_view id) { execute(conversation_sql::remove, {std::string(id)}); }

void ConversationStore::removeAll() { execute(conversation_sql::removeAll, {}); }

void ConversationStore::execute(std::string_view sql, const std::vector<Binding>& bindings) {
  (void)run(db_, sql, bindings);
}

}  // namespace halyard
