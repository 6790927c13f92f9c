/*
 * Exercises the conversation store on real SQLite files in a temporary folder, with a fake clock
 * in place of the real one. Tests write through the store and then check either what it loads back
 * or what a second, independent connection finds in the tables, which exposes leftover rows that a
 * load would not show. Some tests first shape the file by hand, with an old layout, a looser table
 * or a trigger that raises an error, to reach paths that ordinary saves do not. Time moves just
 * when a test advances the clock, so update times and list order are exact.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "halyard/chat/history/conversation_store.h"
#include "testkit/halyard/fake_clock.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

using common::sqlite::Connection;
using namespace std::chrono_literals;

// Each test gets a fresh folder and clock. The stores are locals of the test body, so they are
// gone before the clock they point to.
class ConversationStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "conversations.sqlite"; }

  ConversationStore openStore() {
    auto store = ConversationStore::open(file(), clock_);
    EXPECT_TRUE(store.ok());
    return std::move(store).value();
  }

  // A second connection, as an outside reader of the file.
  Connection peek() const {
    // Opened without the create flag, so a missing file fails here instead of appearing as a new
    // empty database. WAL mode lets this connection read while the store's own stays open.
    auto db = Connection::open(file().string(), SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(db.ok());
    return std::move(db).value();
  }

  // Collects the first column of each row as text, with NULL spelled "NULL" so that it can be
  // compared like any other value.
  static std::vector<std::string> column(Connection& db, std::string_view sql) {
    std::vector<std::string> values;
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt.ok()) << sql;
    if (!stmt.ok()) return values;
    for (auto row = stmt->step(); row.ok() && *row; row = stmt->step())
      values.push_back(stmt->is_null(0) ? "NULL" : stmt->text(0));
    return values;
  }

  static int64_t count(Connection& db, std::string_view table) {
    // A table name cannot be bound as a parameter, so it is joined into the SQL.
    return std::stoll(column(db, "SELECT COUNT(*) FROM " + std::string(table))[0]);
  }

  testkit::TempDir dir_;
  testkit::FakeClock clock_;
};

ChatMessage question(std::string text) { return ChatMessage(ChatMessage::Role::user, std::move(text)); }

// Covers both finished activity states, and citations with their optional fields filled, absent
// and empty. Comparing the loaded copy with this one therefore shows whether NULL and empty were
// mixed up.
ChatMessage answerWithRows(std::string text) {
  ChatMessage answer(ChatMessage::Role::assistant, std::move(text));
  answer.thinking = "pondering";
  answer.failure = "warned";
  answer.activity = {
      ToolActivity{Uuid::random(), "web_search", R"({"q":"a"})", ToolActivity::State::done("3 results")},
      ToolActivity{Uuid::random(), "fetch_page", "{}", ToolActivity::State::failed("timed out")},
  };
  // The length 7 carries the thumbnail through its zero byte, so a bind that stopped at a NUL
  // would come back one byte short.
  answer.citations = {
      Citation{"a.pdf", "docs/a.pdf", "/home/u/docs/a.pdf", "page 2", std::string("\xff\xd8jpeg\0x", 7)},
      Citation{"Page", "https://example.org", std::nullopt, std::nullopt, std::string()},
  };
  answer.note = "No document was consulted.";
  return answer;
}

TEST_F(ConversationStoreTest, NewFileHasTheCurrentLayoutAndIsPrivate) {
  // The store is dropped at once: what follows looks at what stayed in the file, including the WAL
  // mode, which SQLite records there.
  openStore();
  auto db = peek();
  // Ordering by rowid gives creation order, so this pins the sequence of the schema scripts too.
  // The name filter hides SQLite's own objects, such as the automatic index behind a text primary
  // key.
  EXPECT_EQ(column(db, "SELECT type || ' ' || name || ' ' || tbl_name FROM sqlite_master "
                       "WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid"),
            (std::vector<std::string>{"table conversations conversations", "table messages messages",
                                      "table activity activity", "table citations citations",
                                      "index messages_by_convo messages", "index activity_by_message activity",
                                      "index citations_by_message citations", "table attachments attachments",
                                      "index attachments_by_message attachments"}));
  // The note column comes last because it is added by ALTER TABLE, which appends.
  EXPECT_EQ(column(db, "SELECT name FROM pragma_table_info('messages')"),
            (std::vector<std::string>{"id", "convo", "ordinal", "role", "body", "thinking", "failure", "note"}));
  EXPECT_EQ(column(db, "SELECT name FROM pragma_table_info('citations')"),
            (std::vector<std::string>{"message", "ordinal", "name", "path", "file_url", "detail", "thumbnail"}));
  EXPECT_EQ(column(db, "PRAGMA user_version"), std::vector<std::string>{"3"});
  EXPECT_EQ(column(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // The mask drops the file-type bits and leaves the permissions to compare.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ConversationStoreTest, VersionOneFileGainsAttachmentsAndNotesAndKeepsItsRows) {
  {
    // Builds a version 1 file by hand; the enclosing block closes this connection before the store
    // opens the file.
    auto db = Connection::open(file().string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec(R"(
      CREATE TABLE conversations (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at REAL NOT NULL,
                                  updated_at REAL NOT NULL);
      CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT,
                             convo TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
                             ordinal INTEGER NOT NULL, role TEXT NOT NULL, body TEXT NOT NULL,
                             thinking TEXT NOT NULL DEFAULT '', failure TEXT);
      CREATE TABLE activity (message INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
                             ordinal INTEGER NOT NULL, tool TEXT NOT NULL, arguments TEXT NOT NULL,
                             state TEXT NOT NULL, detail TEXT);
      CREATE TABLE citations (message INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
                              ordinal INTEGER NOT NULL, name TEXT NOT NULL, path TEXT NOT NULL,
                              file_url TEXT, detail TEXT, thumbnail BLOB);
      INSERT INTO conversations VALUES ('c1', 'Old talk', 10, 20);
      INSERT INTO messages (convo, ordinal, role, body) VALUES ('c1', 0, 'user', 'hello');
      INSERT INTO messages (convo, ordinal, role, body) VALUES ('c1', 1, 'robot', 'hi');
      PRAGMA user_version = 1;
    )").ok());
  }
  // One open takes both steps: version 1 gains the attachments table and becomes 2, then gains the
  // note column and becomes 3.
  auto store = openStore();
  auto db = peek();
  EXPECT_EQ(column(db, "PRAGMA user_version"), std::vector<std::string>{"3"});
  EXPECT_EQ(column(db, "SELECT name FROM pragma_table_info('messages') WHERE name = 'note'"),
            std::vector<std::string>{"note"});
  EXPECT_EQ(column(db, "SELECT name FROM sqlite_master WHERE name LIKE 'attachments%' ORDER BY name"),
            (std::vector<std::string>{"attachments", "attachments_by_message"}));
  const auto loaded = store.load("c1");
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].role, ChatMessage::Role::user);
  EXPECT_EQ(loaded[0].text, "hello");
  EXPECT_EQ(loaded[1].role, ChatMessage::Role::assistant);  // any role but "user" is the assistant's
  EXPECT_EQ(store.title("c1"), "Old talk");
}

TEST_F(ConversationStoreTest, SaveAndLoadRoundTripsEveryStoredField) {
  auto store = openStore();
  // Three attachments with bytes, with empty bytes and with none, since the last two must not load
  // as the same thing.
  ChatMessage ask = question("what's in a.pdf?");
  ask.attachments = {ChatAttachment{Uuid::random(), "IMG_1.jpg", std::string("\x01\x02", 2)},
                     ChatAttachment{Uuid::random(), "empty.jpg", std::string()},
                     ChatAttachment{Uuid::random(), "gone.jpg", std::nullopt}};
  const std::vector<ChatMessage> saved{ask, answerWithRows("It says hi.")};
  store.save("c1", "About a.pdf", saved);

  const auto loaded = store.load("c1");
  ASSERT_EQ(loaded.size(), 2u);
  for (size_t i = 0; i < saved.size(); ++i) {
    EXPECT_NE(loaded[i].id, saved[i].id);  // ids are not stored
    EXPECT_TRUE(loaded[i].hasHeardBack);
    EXPECT_FALSE(loaded[i].isStreaming);
    EXPECT_EQ(loaded[i].role, saved[i].role);
    EXPECT_EQ(loaded[i].text, saved[i].text);
    EXPECT_EQ(loaded[i].thinking, saved[i].thinking);
    EXPECT_EQ(loaded[i].failure, saved[i].failure);
    EXPECT_EQ(loaded[i].note, saved[i].note);
    EXPECT_EQ(loaded[i].citations, saved[i].citations);
    // Activity is compared field by field because loading gives each entry a new random id.
    // Citations hold no id, so they can be compared whole above.
    ASSERT_EQ(loaded[i].activity.size(), saved[i].activity.size());
    for (size_t j = 0; j < saved[i].activity.size(); ++j) {
      EXPECT_EQ(loaded[i].activity[j].tool, saved[i].activity[j].tool);
      EXPECT_EQ(loaded[i].activity[j].arguments, saved[i].activity[j].arguments);
      EXPECT_EQ(loaded[i].activity[j].state, saved[i].activity[j].state);
    }
    ASSERT_EQ(loaded[i].attachments.size(), saved[i].attachments.size());
    for (size_t j = 0; j < saved[i].attachments.size(); ++j) {
      EXPECT_EQ(loaded[i].attachments[j].name, saved[i].attachments[j].name);
      EXPECT_EQ(loaded[i].attachments[j].data, saved[i].attachments[j].data);
    }
  }
  EXPECT_TRUE(store.load("nope").empty());
  EXPECT_EQ(store.title("nope"), std::nullopt);
}

TEST_F(ConversationStoreTest, SavingAgainKeepsCreationAndReplacesMessages) {
  auto store = openStore();
  store.save("c1", "First", {question("a"), answerWithRows("b")});
  // Moves the clock between the saves so that creation and update times differ by a known 90
  // seconds.
  clock_.advance(90s);
  store.save("c1", "Second", {question("a"), answerWithRows("b"), question("c")});
  store.save("c1", "Ignored", {});  // an empty conversation is never written

  auto db = peek();
  // "Second 90" proves three things at once: the title was replaced, the creation time was kept,
  // and the save titled "Ignored" left no trace.
  EXPECT_EQ(column(db, "SELECT title || ' ' || CAST(updated_at - created_at AS INTEGER) FROM conversations"),
            std::vector<std::string>{"Second 90"});
  // The second save's rows alone: had the first save's stayed, these would be 5 messages, 4
  // activity rows and 4 citations.
  EXPECT_EQ(count(db, "messages"), 3);
  EXPECT_EQ(count(db, "activity"), 2);
  EXPECT_EQ(count(db, "citations"), 2);
}

TEST_F(ConversationStoreTest, OversizedPicturesAreStoredWithoutTheirBytes) {
  struct Case {
    size_t attachmentBytes;
    size_t thumbnailBytes;
    bool attachmentKept;
    bool thumbnailKept;
  };
  // The first case sits exactly on both caps and the second is one byte over each, so an
  // off-by-one in either comparison fails.
  const std::vector<Case> cases{
      {2'097'152, 262'144, true, true},
      {2'097'153, 262'145, false, false},
  };
  auto store = openStore();
  for (const auto& c : cases) {
    ChatMessage ask = question("look");
    ask.attachments = {ChatAttachment{Uuid::random(), "big.jpg", std::string(c.attachmentBytes, 'a')}};
    ChatMessage answer(ChatMessage::Role::assistant, "ok");
    answer.citations = {Citation{"big", "big", std::nullopt, std::nullopt, std::string(c.thumbnailBytes, 't')}};
    // Both cases save under the same id, so the second also replaces the first's rows.
    store.save("c", "t", {ask, answer});
    const auto loaded = store.load("c");
    ASSERT_EQ(loaded.size(), 2u);
    // The name is expected in both cases, as an oversized picture loses its bytes and not its row.
    EXPECT_EQ(loaded[0].attachments.at(0).name, "big.jpg");
    EXPECT_EQ(loaded[0].attachments.at(0).data.has_value(), c.attachmentKept) << c.attachmentBytes;
    EXPECT_EQ(loaded[1].citations.at(0).thumbnail.has_value(), c.thumbnailKept) << c.thumbnailBytes;
    if (c.attachmentKept) {
      EXPECT_EQ(loaded[0].attachments[0].data->size(), c.attachmentBytes);
    }
  }
}

TEST_F(ConversationStoreTest, OddStoredRowsLoadSafely) {
  auto store = openStore();
  {
    // An older writer's attachments table let names be NULL.
    auto db = peek();
    // Done after the store has opened, so the migration does not run again and the looser table
    // stays for the rest of the test.
    ASSERT_TRUE(db.exec("DROP TABLE attachments;"
                        "CREATE TABLE attachments (message INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,"
                        " ordinal INTEGER NOT NULL, name TEXT, data BLOB);")
                    .ok());
  }
  ChatMessage answer(ChatMessage::Role::assistant, "partial");
  // Saved in the middle of a call: the row holds "running" and a NULL detail, and loading must
  // turn that into a failure.
  answer.activity = {ToolActivity{Uuid::random(), "web_search", "{}", ToolActivity::State::running()}};
  store.save("c1", "t", {question("q"), answer});
  // Selects the message by its ordinal because the test does not know its row id. Ordinal 0 is the
  // question, hence the check on loaded[0] below.
  store.execute("INSERT INTO attachments (message, ordinal, name, data) "
                "SELECT id, 0, NULL, NULL FROM messages WHERE ordinal = 0",
                {});

  const auto loaded = store.load("c1");
  ASSERT_EQ(loaded.size(), 2u);
  ASSERT_EQ(loaded[1].activity.size(), 1u);
  EXPECT_EQ(loaded[1].activity[0].state, ToolActivity::State::failed("didn't finish"));
  ASSERT_EQ(loaded[0].attachments.size(), 1u);
  EXPECT_EQ(loaded[0].attachments[0].name, "Photo");
  EXPECT_EQ(loaded[0].attachments[0].data, std::nullopt);
}

TEST_F(ConversationStoreTest, DeletesCascadeToEveryRow) {
  auto store = openStore();
  ChatMessage ask = question("q");
  ask.attachments = {ChatAttachment{Uuid::random(), "p.jpg", std::string("x")}};
  // Two conversations with identical content, so that removing one must leave exactly half of the
  // rows in each table.
  store.save("c1", "one", {ask, answerWithRows("a")});
  store.save("c2", "two", {ask, answerWithRows("a")});
  auto db = peek();
  const std::vector<std::string> rowTables{"messages", "activity", "citations", "attachments"};
  std::vector<int64_t> both;
  for (const auto& table : rowTables) both.push_back(count(db, table));

  store.remove("c1");
  EXPECT_EQ(column(db, "SELECT id FROM conversations"), std::vector<std::string>{"c2"});
  // Messages, activity and citations go from 4 to 2 and attachments from 2 to 1. A broken cascade
  // would leave a table at its full count.
  for (size_t t = 0; t < rowTables.size(); ++t) EXPECT_EQ(count(db, rowTables[t]) * 2, both[t]) << rowTables[t];

  // The surrounding spaces show that a title is stored as given, without trimming.
  store.rename("c2", "  Renamed  ");
  EXPECT_EQ(store.title("c2"), "  Renamed  ");
  store.removeAll();
  // Counts all five tables, because a child row left behind would not show up through the store's
  // own methods.
  for (const char* table : {"conversations", "messages", "activity", "citations", "attachments"})
    EXPECT_EQ(count(db, table), 0) << table;
}

TEST_F(ConversationStoreTest, ListsTheNewestWithTheirMessageCounts) {
  auto store = openStore();
  for (int i = 0; i < 250; ++i) {
    std::vector<ChatMessage> messages;
    // Gives conversation i between one and four messages: i = 0 has one, i = 3 has four and i = 4
    // has one again.
    for (int m = 0; m <= i % 4; ++m) messages.push_back(question("m"));
    store.save("c" + std::to_string(i), "T" + std::to_string(i), messages);
    clock_.advance(1s);
  }
  // Written directly because save refuses an empty conversation. Its update time of 4e9 seconds
  // puts it ahead of the others, and it must still be listed, with a count of 0.
  store.execute("INSERT INTO conversations VALUES ('bare', 'No rows', 0, 4e9)", {});

  const auto rows = store.list(200);
  // There are 251 conversations in the file, so the limit really cuts the list.
  ASSERT_EQ(rows.size(), 200u);
  EXPECT_EQ(rows[0], (ConversationSummary{"bare", "No rows", Clock::WallTime(std::chrono::seconds(4'000'000'000)), 0}));
  for (size_t k = 1; k < rows.size(); ++k) {
    // Row 0 is the bare one, so k = 1 is c249 and k = 199 is c51: the newest 199 of the 250, one
    // second apart.
    const int i = 249 - static_cast<int>(k - 1);
    EXPECT_EQ(rows[k].id, "c" + std::to_string(i));
    EXPECT_EQ(rows[k].title, "T" + std::to_string(i));
    EXPECT_EQ(rows[k].messageCount, i % 4 + 1);
  }
  EXPECT_GT(rows[1].updated, rows[2].updated);
}

TEST_F(ConversationStoreTest, SaveFailingPartWayLeavesTheStoredConversationAsItWas) {
  auto store = openStore();
  ChatMessage answer(ChatMessage::Role::assistant, "first answer");
  answer.citations = {Citation{"a", "a", std::nullopt, std::nullopt, std::nullopt}};
  store.save("c1", "Kept", {question("first"), answer});
  clock_.advance(1s);
  store.save("c2", "Other", {question("other")});

  // Fires on the third citation, when the title, the deletion of the old messages and several
  // inserts have already gone through. RAISE(ABORT) undoes just the failing statement and leaves
  // the transaction open, so the rest comes back only if the store rolls back.
  store.execute(R"(CREATE TRIGGER third_citation BEFORE INSERT ON citations WHEN NEW.ordinal = 2
                   BEGIN SELECT RAISE(ABORT, 'disk says no'); END)",
                {});
  ChatMessage longer(ChatMessage::Role::assistant, "second answer");
  longer.citations = {Citation{"x", "x", {}, {}, {}}, Citation{"y", "y", {}, {}, {}}, Citation{"z", "z", {}, {}, {}}};
  clock_.advance(5s);
  store.save("c1", "Replaced", {question("second"), longer});

  // A transaction left open here would make the store's next BEGIN fail.
  EXPECT_FALSE(store.connection().in_transaction());
  EXPECT_EQ(store.title("c1"), "Kept");
  const auto loaded = store.load("c1");
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].text, "first");
  EXPECT_EQ(loaded[1].text, "first answer");
  EXPECT_EQ(loaded[1].citations, answer.citations);
  auto db = peek();
  // Two messages of c1 and one of c2, with c1's single citation: nothing of the failed save
  // remains beside the old rows.
  EXPECT_EQ(count(db, "messages"), 3);
  EXPECT_EQ(count(db, "citations"), 1);
  // c2 was saved one second after c1 and the failed save came five seconds later. Had its update
  // time been kept, c1 would be first.
  EXPECT_EQ(store.list(10).at(0).id, "c2");  // c1's update time did not move either
}

TEST(ConversationStoreOpen, UnopenableFileGivesAConfigError) {
  testkit::TempDir dir;
  testkit::FakeClock clock;
  // The parent folder does not exist and open does not create it; openDefault is the one that
  // makes its folder first.
  auto store = ConversationStore::open(dir.path() / "missing" / "conversations.sqlite", clock);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().kind, AgentError::Kind::config);
  // Checks just the prefix, since the rest of the message is SQLite's own wording.
  EXPECT_TRUE(store.error().message.starts_with("could not open the conversation history: ")) << store.error().message;
}

}  // namespace
}  // namespace halyard
