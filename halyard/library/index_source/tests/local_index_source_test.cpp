/*
 * Runs LocalIndexSource against two in-process fake MCP servers, with real configuration, settings
 * and log files under a test home. The fixture's constructor ties each fake tool to a handler
 * member, so a test changes an answer by assigning that member before it calls fetch. A test first
 * saves a configuration and settings, then fetches and checks both the returned status and, where
 * it matters, the requests the servers received. Several tests loop over a table of cases and
 * rewrite those files on each round, which works because fetch loads them anew.
 */
#include "halyard/library/index_source/index_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "halyard/base/settings/app_files.h"
#include "testkit/fake_mcp_server.h"
#include "testkit/halyard/fake_secret_store.h"
#include "testkit/halyard/halyard_home.h"

namespace halyard {
namespace {

using nlohmann::json;
using testkit::FakeMcpServer;
using Reply = FakeMcpServer::ToolReply;
using Handler = std::function<Reply(const json&)>;

// The dash that stands before the chunk count in a document row, spelled as UTF-8 bytes so that it
// does not depend on the source file's encoding.
constexpr const char* kDash = "\xE2\x80\x94";

Reply text(std::string body) {
  Reply reply;
  reply.text = std::move(body);
  return reply;
}
// A failure reported by the tool itself: the call goes through, and its text is what ends up as
// the status error. Reply::rpcError, used further down, fails at the protocol level instead.
Reply toolError(std::string body) {
  Reply reply;
  reply.text = std::move(body);
  reply.isError = true;
  return reply;
}

// "- Chat 1 (direct, 1 messages, last 2025-05-01 09:01)" and so on: chat i has i messages.
std::string chatRows(int count, bool withTimes = true) {
  std::string rows = std::to_string(count) + " chat(s)\n";
  for (int i = 1; i <= count; ++i) {
    rows += "- Chat " + std::to_string(i) + " (direct, " + std::to_string(i) + " messages";
    // Minutes wrap at 60 and are padded to two digits: chat 59 gets 09:59, chat 60 gets 09:00 and
    // chat 119 gets 09:59 again, which gives the tie that the long-list test relies on.
    if (withTimes) rows += ", last 2025-05-01 09:" + std::string(i % 60 < 10 ? "0" : "") + std::to_string(i % 60);
    rows += ")\n";
  }
  return rows;
}

class LocalIndexSourceTest : public ::testing::Test {
 protected:
  LocalIndexSourceTest() {
    // The lambdas look the handler up through `this` on each call rather than being given its
    // present value, so a later assignment to the member takes effect on the next request.
    documents_.addTool({"sync_status", ""}, [this](const json& a) { return documentStatus(a); });
    documents_.addTool({"list_documents", ""}, [this](const json& a) { return documentList(a); });
    messages_.addTool({"list_chats", ""}, [this](const json& a) { return chatList(a); });
    messages_.addTool({"sync_status", ""}, [this](const json& a) { return messageStatus(a); });
  }

  // Writes the configuration that the next fetch will load. A side passed as false has no service
  // at all, which differs from one switched off in the settings. The default token is the one
  // documents_ expects.
  void configure(bool icloud, bool imessage, std::optional<std::string> documentRoot = std::nullopt,
                 std::string icloudToken = "doc-token") {
    AppConfig config{"http://127.0.0.1:7659/v1", "m", std::nullopt, std::nullopt, std::move(documentRoot)};
    if (icloud) config.icloud = AppConfig::Service{documents_.url(), icloudToken};
    if (imessage) config.imessage = AppConfig::Service{messages_.url(), "msg-token"};
    ASSERT_TRUE(config.save(home_.paths(), secrets_));
  }
  void settings(bool icloud, bool imessage, bool attachments) {
    AppSettings s;
    s.icloudEnabled = icloud;
    s.imessageEnabled = imessage;
    s.attachmentsEnabled = attachments;
    s.save(home_.paths());
  }

  // Uses a new source each time. It holds references to the fixture's members, which outlive it.
  IndexStatus fetch() {
    LocalIndexSource source({home_.paths(), secrets_, hardware_});
    return source.fetch();
  }

  testkit::HalyardHome home_;
  testkit::FakeSecretStore secrets_;
  // A fixed machine with 16 GiB of memory keeps the loaded configuration independent of the host.
  // The int64_t operand matters, since 16 << 30 does not fit in a 32-bit int.
  FixedHardwareProbe hardware_{{MachineFacts::System::linux, MachineFacts::Processor::x86_64, false, int64_t{16} << 30}};
  FakeMcpServer documents_{"doc-token"};
  FakeMcpServer messages_{"msg-token"};
  // 40 chunks with 30 embedded leave 10 pending, so a fetch with this answer also looks for the
  // watcher's log. A backlog of "none" is read as 0, not as absent.
  Handler documentStatus = [](const json&) {
    return text("Index status\nlast scan: 2025-03-09 07:05\nindexed: 3\nchunks: 40, embedded: 30\nfile backlog: none\n");
  };
  // The first row has an absolute path with a trailing slash and no type; the second has a
  // relative path and the type "receipt". Together they exercise both ways of resolving a path.
  Handler documentList = [](const json&) {
    return text(std::string("2 document(s)\n- [doc 2] /srv/a.pdf/ [pdf] ") + kDash +
                " 4 chunk(s), modified 2025-03-09 07:00\n- [doc 1] Taxes/b.txt [text] (receipt) " + kDash +
                " 1 chunk(s), modified 2025-03-08 07:00\n");
  };
  Handler chatList = [](const json&) { return text(chatRows(3)); };
  Handler messageStatus = [](const json&) {
    return text("Sync status\nattachments extracted: 7\nattachment backlog: 5 of 12 waiting\n");
  };
};

// With no usable service the error depends on the setting alone, and an address that cannot be
// parsed gives the same text as no service.
TEST_F(LocalIndexSourceTest, ServicesThatAreMissingOrUnusableAreToldApartBySettings) {
  struct Case {
    const char* what;
    bool enabled;
    bool badAddress;
    std::string documentsError;
    std::string messagesError;
  };
  const Case cases[] = {
      {"not configured, on", true, false, "Document index not configured.", "Message index not configured."},
      {"not configured, off", false, false, "Document indexing is turned off in Settings.",
       "Message indexing is turned off in Settings."},
      {"an address that is not one", true, true, "Document index not configured.", "Message index not configured."},
  };
  for (const Case& c : cases) {
    AppConfig config{"http://127.0.0.1:7659/v1", "m", std::nullopt, std::nullopt, std::nullopt};
    if (c.badAddress) {
      config.icloud = AppConfig::Service{"127.0.0.1:1/mcp", std::nullopt};
      config.imessage = AppConfig::Service{"not a url", std::nullopt};
    }
    ASSERT_TRUE(config.save(home_.paths(), secrets_));
    // Attachments are switched on here, yet the expected status keeps them at their default,
    // because without a client readMessages never runs.
    settings(c.enabled, c.enabled, true);
    IndexStatus expected;
    expected.documentsError = c.documentsError;
    expected.messagesError = c.messagesError;
    EXPECT_EQ(fetch(), expected) << c.what;
  }
  // Neither fake server was contacted in any of the cases.
  EXPECT_TRUE(documents_.requests().empty());
  EXPECT_TRUE(messages_.requests().empty());
}

// The settings do not stop a fetch from asking: with both sides switched off but configured, real
// counts come back and no "turned off" text appears.
TEST_F(LocalIndexSourceTest, AConfiguredServiceIsAskedEvenWhenSwitchedOff) {
  configure(true, true, "~/Docs");
  settings(false, false, false);
  const IndexStatus status = fetch();
  EXPECT_EQ(status.documentsError, std::nullopt);
  EXPECT_EQ(status.messagesError, std::nullopt);
  EXPECT_EQ(status.documents.indexed, 3);
  EXPECT_EQ(status.messages.chats, 3);
}

TEST_F(LocalIndexSourceTest, DocumentsAreCountedListedAndResolved) {
  // The second round has no document root, so the relative path can no longer be resolved while
  // the absolute one still can.
  for (const std::optional<std::string>& root : {std::optional<std::string>("~/Docs"), std::optional<std::string>()}) {
    configure(true, false, root);
    settings(true, false, false);
    const IndexStatus status = fetch();
    EXPECT_EQ(status.documentsError, std::nullopt);
    EXPECT_EQ(status.documents.indexed, 3);
    EXPECT_EQ(status.documents.embedded, 30);
    EXPECT_EQ(status.documents.backlogFiles, 0);
    ASSERT_EQ(status.recentDocuments.size(), 2u);
    EXPECT_EQ(status.recentDocuments[0].fileURL, "/srv/a.pdf");  // absolute: no root needed
    EXPECT_EQ(status.recentDocuments[0].name, "a.pdf");
    EXPECT_EQ(status.recentDocuments[1].kind, "receipt");
    if (root) EXPECT_EQ(status.recentDocuments[1].fileURL, (home_.path() / "Docs/Taxes/b.txt").string());
    else EXPECT_EQ(status.recentDocuments[1].fileURL, std::nullopt);
  }
  // Looks at the first round's two requests, in the order sent. The server sees the bare tool
  // names: the "icloud_" prefix used by the caller is the client's namespace and is not sent.
  const auto bodies = documents_.bodies();
  ASSERT_GE(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["params"], (json{{"name", "sync_status"}, {"arguments", json::object()}}));
  EXPECT_EQ(bodies[1]["params"], (json{{"name", "list_documents"}, {"arguments", {{"limit", 12}}}}));
}

// Offline, quarry's watcher cannot fetch its embedding model: the reason it logged reaches the
// status while passages wait, and nothing is claimed once they are all embedded.
TEST_F(LocalIndexSourceTest, TheWatchersEmbeddingFailureIsToldWhilePassagesWait) {
  // The default counts do not serve here, since each case sets its own number of embedded chunks
  // out of 40: 30 leaves 10 waiting, 40 leaves none.
  configure(true, false);
  settings(true, false, false);
  const std::string off =
      "2026-12-29T02:00:00Z WARN quarry::cli semantic search is off: could not download BAAI/bge-small-en-v1.5: cannot "
      "find host huggingface.co. Keyword search works; the chunks get their vectors on the next scan.\n";
  struct Case {
    const char* what;
    std::optional<std::string> log;
    int embedded;
    std::optional<std::string> expected;
  };
  // With all 40 embedded the logged reason is ignored even though it is there. In the last case
  // both kinds of line are present and the later one wins.
  const Case cases[] = {
      {"no log", std::nullopt, 30, std::nullopt},
      {"said so", "INFO start\n" + off + "INFO pass done\n", 30,
       "could not download BAAI/bge-small-en-v1.5: cannot find host huggingface.co"},
      {"all embedded", off, 40, std::nullopt},
      {"other lines only", std::string("INFO pass done\n"), 30, std::nullopt},
      {"a failed pass, after the scan's line", off + "ERROR quarry::watch pass failed: embedding model unreachable\n", 30,
       "embedding model unreachable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the log of the previous case; removing a file that is not there is no error.
    std::filesystem::remove(home_.paths().logsDir() / "watch.log");
    if (c.log) {
      std::filesystem::create_directories(home_.paths().logsDir());
      // The 70 KiB of filler exceeds the 64 KiB tail, so the reason is found only if reading
      // starts near the end of the file. The temporary stream is flushed and closed at the end of
      // this statement, before the fetch.
      std::ofstream(home_.paths().logsDir() / "watch.log") << std::string(70 * 1024, '.') << "\n" << *c.log;
    }
    documentStatus = [&c](const json&) {
      return text("Index status\nindexed: 3\nchunks: 40, embedded: " + std::to_string(c.embedded) + "\n");
    };
    const IndexStatus status = fetch();
    EXPECT_EQ(status.documentsError, std::nullopt);
    EXPECT_EQ(status.embeddingError, c.expected);
  }
}

TEST_F(LocalIndexSourceTest, DocumentFailuresBecomeTheErrorText) {
  struct Case {
    const char* what;
    Handler status;
    Handler list;
    std::string token;
    std::string error;
    int64_t indexed;
    std::vector<std::string> methods;
  };
  // The expected methods show how far each fetch got: two calls when the listing fails, one when
  // the status fails, and none recorded when the token is refused. Only the first case keeps its
  // count of 3, because the counts were stored before the listing failed. An RPC error that
  // carries no message gives the bare "icloud MCP: error".
  const Case cases[] = {
      {"listing fails", documentStatus, [](const json&) { return toolError("listing broke"); }, "doc-token",
       "listing broke", 3, {"tools/call", "tools/call"}},
      {"status fails: the listing is skipped", [](const json&) { return Reply::rpcError({{"code", -1}}); },
       documentList, "doc-token", "icloud MCP: error", 0, {"tools/call"}},
      {"wrong token", documentStatus, documentList, "stale", "icloud MCP HTTP 401", 0, {}},
  };
  for (const Case& c : cases) {
    // A new server for each case starts with an empty record of methods, so the comparison below
    // sees this case's calls alone.
    FakeMcpServer server("doc-token");
    server.addTool({"sync_status", ""}, c.status);
    server.addTool({"list_documents", ""}, c.list);
    AppConfig config{"http://127.0.0.1:7659/v1", "m", AppConfig::Service{server.url(), c.token}, std::nullopt,
                     std::nullopt};
    ASSERT_TRUE(config.save(home_.paths(), secrets_));
    settings(true, false, false);
    const IndexStatus status = fetch();
    EXPECT_EQ(status.documentsError, c.error) << c.what;
    EXPECT_EQ(status.documents.indexed, c.indexed) << c.what;
    EXPECT_TRUE(status.recentDocuments.empty()) << c.what;
    EXPECT_EQ(server.methods(), c.methods) << c.what;
  }
}

TEST_F(LocalIndexSourceTest, TheChatListIsKeptShortButCountedWhole) {
  configure(false, true);
  settings(true, true, false);
  // One below the limit and exactly at it: only 200 may be an incomplete list.
  for (int count : {199, 200}) {
    chatList = [count](const json&) { return text(chatRows(count)); };
    const IndexStatus status = fetch();
    EXPECT_EQ(status.messagesError, std::nullopt);
    EXPECT_EQ(status.messages.chats, count);
    EXPECT_EQ(status.messages.chatsAtLimit, count == 200) << count;
    // Chat i has i messages, so 199 chats give 19900 and 200 give 20100. A sum over just the 12
    // kept chats would be 78.
    EXPECT_EQ(status.messages.totalMessages, count * (count + 1) / 2);
    ASSERT_EQ(status.recentChats.size(), 12u);
    EXPECT_EQ(status.recentChats[0].name, "Chat 1");
    EXPECT_EQ(status.recentChats[11].name, "Chat 12");
    // Chat 59 is the latest at 09:59; chat 119 has the same time but comes later.
    EXPECT_EQ(status.messages.mostRecentChat, "Chat 59");
    // Chat 1 is at 09:01, and 58 minutes later is 09:59. Comparing two parsed times avoids
    // spelling out an instant that would depend on the local time zone.
    EXPECT_EQ(status.messages.mostRecent, status.recentChats[0].last.value() + std::chrono::minutes(58));
  }
  // The last request is the chat listing only because attachments are off; otherwise a sync_status
  // call would follow it.
  EXPECT_EQ(messages_.bodies().back()["params"], (json{{"name", "list_chats"}, {"arguments", {{"limit", 200}}}}));

  // Without times no chat beats the first one, so its name is given with no date.
  chatList = [](const json&) { return text(chatRows(3, false)); };
  const IndexStatus untimed = fetch();
  EXPECT_EQ(untimed.messages.mostRecent, std::nullopt);
  EXPECT_EQ(untimed.messages.mostRecentChat, "Chat 1");
  // An answer without rows is a success with nothing in it: the messages stay at their defaults
  // and no error is set.
  chatList = [](const json&) { return text("No chats."); };
  const IndexStatus none = fetch();
  EXPECT_EQ(none.messages, IndexStatus::Messages{});
  EXPECT_EQ(none.messagesError, std::nullopt);
}

TEST_F(LocalIndexSourceTest, AttachmentProgressIsAskedOnlyWhenSwitchedOn) {
  configure(false, true);
  using Attachments = IndexStatus::Messages::Attachments;
  struct Case {
    const char* what;
    bool attachments;
    bool listingFails;
    bool statusFails;
    Attachments expected;
    std::optional<std::string> error;
    size_t statusCalls;
  };
  // A failed listing does not keep the attachment counts from being read. A failed status call
  // leaves `enabled` true with the counts at their defaults, and it is not reported in
  // messagesError.
  const Case cases[] = {
      {"off", false, false, false, Attachments{}, std::nullopt, 0},
      {"on", true, false, false, Attachments{true, 7, 5, 12}, std::nullopt, 1},
      {"on, listing fails", true, true, false, Attachments{true, 7, 5, 12}, "chats broke", 1},
      {"on, status fails", true, false, true, Attachments{true, 0, std::nullopt, std::nullopt}, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    settings(true, true, c.attachments);
    // Counted afresh for each case. The handlers below hold references to this counter and to the
    // case, so both are assigned again on each round before the fetch.
    size_t statusCalls = 0;
    chatList = [&](const json&) { return c.listingFails ? toolError("chats broke") : text(chatRows(2)); };
    messageStatus = [&](const json&) {
      ++statusCalls;
      return c.statusFails ? toolError("status broke")
                           : text("attachments extracted: 7\nattachment backlog: 5 of 12 waiting\n");
    };
    const IndexStatus status = fetch();
    EXPECT_EQ(status.messages.attachments, c.expected) << c.what;
    EXPECT_EQ(status.messagesError, c.error) << c.what;
    EXPECT_EQ(statusCalls, c.statusCalls) << c.what;
  }
}

}  // namespace
}  // namespace halyard
