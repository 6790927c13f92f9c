#include <string>

#include "halyard/chat/history/conversation_store.h"

namespace halyard {
namespace {

constexpr std::string_view versionOneScript = R"(
CREATE TABLE IF NOT EXISTS conversations (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  convo TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL,
  role TEXT NOT NULL,
  body TEXT NOT NULL,
  thinking TEXT NOT NULL DEFAULT '',
  failure TEXT
);
CREATE TABLE IF NOT EXISTS activity (
  message INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL,
  tool TEXT NOT NULL,
  arguments TEXT NOT NULL,
  state TEXT NOT NULL,
  detail TEXT
);
CREATE TABLE IF NOT EXISTS citations (
  message INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL,
  name TEXT NOT NULL,
  path TEXT NOT NULL,
  file_url TEXT,
  detail TEXT,
  thumbnail BLOB
);
CREATE INDEX IF NOT EXISTS messages_by_convo ON messages(convo, ordinal);
CREATE INDEX IF NOT EXISTS activity_by_message ON activity(message, ordinal);
CREATE INDEX IF NOT EXISTS citations_by_message ON citations(message, ordinal);
)";

constexpr std::string_view attachmentsScript = R"(
CREATE TABLE IF NOT EXISTS attachments (
  message INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL,
  name TEXT NOT NULL,
  data BLOB
);
CREATE INDEX IF NOT EXISTS attachments_by_message ON attachments(message, ordinal);
)";

// An answer's note (which documents it did not draw on) is kept with it.
constexpr std::string_view noteScript = "ALTER TABLE messages ADD COLUMN note TEXT;";

// Nothing when the version cannot be read: the file is then treated as new, and the scripts'
// IF NOT EXISTS keep a readable-but-odd file's tables as they are.
int64_t userVersion(common::sqlite::Connection& db) {
  auto stmt = db.prepare("PRAGMA user_version");
  if (!stmt.ok()) return 0;
  auto row = stmt->step();
  return row.ok() && *row ? stmt->int64(0) : 0;
}

void setUserVersion(common::sqlite::Connection& db, int64_t version) {
  (void)db.exec("PRAGMA user_version = " + std::to_string(version));
}

}  // namespace

void migrateConversationSchema(common::sqlite::Connection& db) {
  if (userVersion(db) == 1) {
    (void)db.exec(attachmentsScript);
    setUserVersion(db, 2);
  }
  if (userVersion(db) == 2) {
    (void)db.exec(noteScript);
    setUserVersion(db, 3);
  }
  if (userVersion(db) != 0) return;  // current, or a later layout used as it is
  (void)db.exec(versionOneScript);
  (void)db.exec(attachmentsScript);
  (void)db.exec(noteScript);
  setUserVersion(db, 3);
}

}  // namespace halyard
