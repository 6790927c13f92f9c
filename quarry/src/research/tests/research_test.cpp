#include "quarry/research/research.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quarry/chunk/chunker.h"
#include "quarry/core/text.h"
#include "testkit/fake_openai.h"
#include "testkit/hung_server.h"
#include "testkit/temp_dir.h"

namespace quarry::research {
namespace {

using testkit::ChatAnswer;

constexpr std::string_view kActions =
    "\nActions: search (query the document index), get_document (read one document by id, with its facts), answer "
    "(final answer to the user's question, citing rel_paths).";

struct Fixture {
  testkit::TempDir dir;
  IndexDb db = std::move(*IndexDb::open(dir / "index.sqlite"));
  testkit::FakeHttpServer server;
  Config config;

  Fixture() { config.llm.base_url = server.base_url() + "/v1"; }

  int64_t add(const std::string& rel_path, const std::string& text) {
    auto pieces = chunk::chunk_text(text, 750, 80);
    EXPECT_TRUE(db.upsert_indexed_file(rel_path, "markdown", 1, 1, "h", std::nullopt, std::nullopt, pieces, 1).ok());
    return db.document_by_path(rel_path)->value().id;
  }

  Result<std::string> run(std::vector<ChatAnswer> script, std::string_view question = "What did the house sell for?",
                          Embedder* embedder = nullptr) {
    testkit::serve_chat_answers(server, testkit::chat_script(std::move(script)));
    return ask(db, config, embedder, question);
  }

  // The chat requests, without the probe that comes before them.
  std::vector<testkit::FakeHttpServer::Request> chats() const {
    std::vector<testkit::FakeHttpServer::Request> out;
    for (auto& r : server.requests())
      if (r.path == "/v1/chat/completions") out.push_back(r);
    return out;
  }

  // The user text of one request, and its scratchpad (the text before the directive).
  std::string user_text(size_t i) const {
    auto body = nlohmann::json::parse(chats().at(i).body);
    return body["messages"][1]["content"][0]["text"];
  }
  std::string scratchpad(size_t i) const {
    std::string user = user_text(i);
    return user.substr(0, user.rfind('\n', user.size() - kActions.size() - 1));
  }
};

ChatAnswer action(std::string json) { return ChatAnswer(std::move(json)); }

TEST(ResearchTest, SearchReadThenAnswer) {
  Fixture f;
  const int64_t id = f.add("closing.md", "Closing statement for 12 Elm Street. Sale price 500,000 dollars.");
  f.add("other.md", "Grocery receipt.");
  EnrichmentRecord record{"closing_statement", "Closing of the Elm Street sale.", {{"sale_price", "$500,000", "amount", 1}}, {}, {}};
  ASSERT_TRUE(f.db.apply_enrichment(id, record, "llm", 5).ok());

  auto answer = f.run({action(R"({"action":"search","query":"sale price","document_id":null,"answer":null})"),
                       action(R"({"action":"get_document","query":null,"document_id":)" + std::to_string(id) +
                              R"(,"answer":null})"),
                       action(R"({"action":"answer","query":null,"document_id":null,"answer":"  It sold for $500,000 (closing.md).\n"})")});
  ASSERT_TRUE(answer.ok()) << answer.error().display();
  EXPECT_EQ(*answer, "It sold for $500,000 (closing.md).");
  ASSERT_EQ(f.chats().size(), 3u);

  auto first = nlohmann::json::parse(f.chats()[0].body);
  EXPECT_EQ(first["response_format"]["json_schema"]["name"], "research_action");
  EXPECT_EQ(first["response_format"]["json_schema"]["schema"]["required"],
            nlohmann::json({"action", "query", "document_id", "answer"}));
  EXPECT_TRUE(first["messages"][0]["content"].get<std::string>().starts_with("You research questions"));
  EXPECT_EQ(f.user_text(0), "Question: What did the house sell for?\n\nChoose your next action." + std::string(kActions));

  const std::string after_search = f.scratchpad(1);
  EXPECT_NE(after_search.find("\n[searched: \"sale price\"]\n- doc " + std::to_string(id) + " (closing.md): "),
            std::string::npos)
      << after_search;
  EXPECT_EQ(after_search.find("other.md"), std::string::npos);
  EXPECT_TRUE(f.scratchpad(2).ends_with("\n[read doc " + std::to_string(id) +
                                        " (closing.md)]\nsummary: Closing of the Elm Street sale.\nfact: sale_price = "
                                        "$500,000 [amount]\nClosing statement for 12 Elm Street. Sale price 500,000 "
                                        "dollars.\n"))
      << f.scratchpad(2);
}

TEST(ResearchTest, EachActionShapeLeavesItsNote) {
  struct Case {
    const char* name;
    std::string reply;
    std::string note;  // what the step adds to the scratchpad
  } cases[] = {
      {"read without id", R"({"action":"get_document","document_id":null})", "\n[no document with id None]\n"},
      {"read of unknown id", R"({"action":"get_document","document_id":42})", "\n[no document with id 42]\n"},
      {"fractional id", R"({"action":"get_document","document_id":1.5})", "\n[no document with id None]\n"},
      {"search for the question", R"({"action":"search","query":null})",
       "\n[searched: \"zebra herd\"]\nno results\n"},
      {"blank answer", R"({"action":"answer","answer":"   "})", "\n[answer action carried no text; continue]\n"},
      {"no action, no answer", R"({"query":"x"})", "\n[answer action carried no text; continue]\n"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.config.research.max_iterations = 2;
    auto result = f.run({c.reply}, "zebra herd");
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().display(), "research loop ended without an answer — try search_documents directly");
    ASSERT_EQ(f.chats().size(), 2u) << c.name;
    EXPECT_EQ(f.scratchpad(1), "Question: zebra herd\n" + c.note) << c.name;
    EXPECT_NE(f.user_text(1).find("This is your FINAL step: you must answer now with what you have."),
              std::string::npos);
  }
}

TEST(ResearchTest, StepsAreCappedAndUnknownActionsAnswer) {
  {
    Fixture f;
    f.config.research.max_iterations = 0;  // one step, and it is the final one
    auto result = f.run({R"({"action":"search","query":"a"})"});
    EXPECT_FALSE(result.ok());
    ASSERT_EQ(f.chats().size(), 1u);
    EXPECT_NE(f.user_text(0).find("FINAL step"), std::string::npos);
  }
  {
    Fixture f;
    f.config.research.max_iterations = 3;
    auto result = f.run({R"({"action":"search","query":"a"})"});
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(f.chats().size(), 3u);
  }
  {
    Fixture f;
    auto result = f.run({R"({"action":"ponder","answer":"Nothing in the index mentions it."})"});
    EXPECT_EQ(result.value_or(""), "Nothing in the index mentions it.");
  }
}

TEST(ResearchTest, SnippetsStandOnOneLine) {
  Fixture f;
  const int64_t id = f.add("notes.md", "alpha\nbeta gamma");
  f.config.research.max_iterations = 2;
  (void)f.run({R"({"action":"search","query":"alpha"})"});
  const std::string pad = f.scratchpad(1);
  const std::string head = "- doc " + std::to_string(id) + " (notes.md): ";
  const size_t at = pad.find(head);
  ASSERT_NE(at, std::string::npos) << pad;
  const std::string line = pad.substr(at, pad.find('\n', at) - at);
  EXPECT_NE(line.find("beta"), std::string::npos) << line;
}

TEST(ResearchTest, ScratchpadKeepsTheQuestionAndTheLatestFindings) {
  Fixture f;
  std::string long_text;
  for (int i = 0; long_text.size() < 20'000; ++i) long_text += "word" + std::to_string(i) + " é ";
  const int64_t id = f.add("long.md", long_text);
  f.config.research.max_iterations = 8;
  const std::string read = R"({"action":"get_document","document_id":)" + std::to_string(id) + "}";
  (void)f.run({read, read, read, read, read, read, R"({"action":"answer","answer":"done"})"});
  ASSERT_EQ(f.chats().size(), 7u);
  // Four reads of 12,000 characters each fit; the fifth pushes the notes past the cap.
  EXPECT_TRUE(f.scratchpad(4).starts_with("Question: What did the house sell for?\n\n[read doc"));
  std::string body;
  const auto chunks = *f.db.document_chunks(id);
  for (const auto& chunk : chunks) body += (body.empty() ? "" : "\n") + chunk.text;
  const std::string marker = "Question: What did the house sell for?\n…(earlier findings trimmed)…\n";
  for (size_t i : {5u, 6u}) {
    const std::string pad = f.scratchpad(i);
    EXPECT_TRUE(pad.starts_with(marker)) << i;
    EXPECT_EQ(text::char_count(pad), text::char_count(marker) + kScratchpadChars) << i;
    EXPECT_TRUE(pad.ends_with("]\n" + std::string(text::prefix_chars(body, kDocumentTextChars)) + "\n")) << i;
  }
}

TEST(ResearchTest, EmbedderAndClientFailuresEndTheQuestion) {
  struct FailingEmbedder final : Embedder {
    std::string id() const override { return "failing"; }
    Result<std::vector<Vector>> embed_docs(const std::vector<std::string>&) override {
      return common::fail(Error("no docs"));
    }
    Result<Vector> embed_query(std::string_view) override { return common::fail(Error("embedder offline")); }
  } failing;
  Fixture f;
  auto result = f.run({R"({"action":"search","query":"a"})"}, "q", &failing);
  EXPECT_EQ(result.error().display(), "embedder offline");

  Fixture remote;
  remote.config.llm.base_url = "http://192.168.1.5:1234/v1";
  auto refused = remote.run({"{}"});
  EXPECT_TRUE(refused.error().display().starts_with("llm.base_url http://192.168.1.5:1234/v1 is not a loopback"));
  EXPECT_TRUE(remote.server.requests().empty());
}

// A model server that lists its models but never finishes a chat: the question ends at its time
// limit, or as soon as the asker leaves, with a message saying which; a server that does not
// answer at all is found by the probe before any step.
TEST(ResearchTest, AStalledModelEndsTheQuestionInTimeOrWhenTheAskerLeaves) {
  Fixture f;
  f.server.on("GET", "/v1/models", [](const auto&) { return testkit::FakeHttpServer::Reply(200, R"({"data":[]})"); });
  f.server.on("POST", "/v1/chat/completions", [](const auto&) {
    testkit::FakeHttpServer::Reply stalled(200, "");
    stalled.chunks = {{"", std::chrono::milliseconds(0)}};
    stalled.holdOpen = true;
    return stalled;
  });
  AskLimits limits;
  limits.total = std::chrono::milliseconds(600);
  auto timed_out = ask(f.db, f.config, nullptr, "q", limits);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().display(), ask_timed_out_message(limits.total, f.config.llm.base_url));
  EXPECT_EQ(timed_out.error().display(),
            "no answer within 600 ms from the language model at " + f.config.llm.base_url +
                " — the server may be stalled or too slow for research answers; try search_documents directly");
  EXPECT_EQ(f.chats().size(), 1u);

  std::atomic<bool> gone{false};
  limits.total = kAskTimeLimit;
  limits.cancelled = [&] { return gone.load(); };
  std::thread leave([&] {
    while (f.chats().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    gone = true;
  });
  auto cancelled = ask(f.db, f.config, nullptr, "q", limits);
  leave.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().display(), kAskCancelled);

  testkit::HungServer hung;
  f.config.llm.base_url = hung.base_url() + "/v1";
  AskLimits probe_only;
  probe_only.llm.probe = std::chrono::milliseconds(200);
  auto silent = ask(f.db, f.config, nullptr, "q", probe_only);
  ASSERT_FALSE(silent.ok());
  EXPECT_TRUE(silent.error().display().starts_with("the language model at " + f.config.llm.base_url +
                                                   " does not answer: "))
      << silent.error().display();
}

}  // namespace
}  // namespace quarry::research
