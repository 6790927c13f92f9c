// A whole turn against the real quarry: two documents indexed with debug-hash embeddings in a
// temporary home, `quarry serve --http` with its own token, and a scripted model that searches
// first and then answers naming one document.

#include "backend_fixture.h"

#include "testkit/halyard/quarry_service.h"
#include "testkit/run_command.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class QuarryTurnTest : public BackendFixture {
 protected:
  void SetUp() override {
    home_.write(".local/share/quarry/config.toml",
                "[source]\nroot = \"~/Documents\"\n\n[embeddings]\nprovider = \"debug-hash\"\n");
    home_.write("Documents/plan.md", "# Garden\n\nThe garden plan: tomatoes along the south fence.\n");
    home_.write("Documents/Trips/rome.txt", "Rome in April: the Pantheon, then lunch in Trastevere.\n");
    const auto scanned = testkit::run_command(std::string(QUARRY_BINARY) + " scan");
    ASSERT_EQ(scanned.status, 0) << scanned.out << scanned.err;

    serve_.emplace(QUARRY_BINARY, home_.path());
    ASSERT_EQ(serve_->failure(), std::nullopt);
  }

  void TearDown() override { serve_.reset(); }

  // A backend on this quarry that searches the documents before the model's first round.
  std::unique_ptr<LocalAgentBackend> documentsFirstBackend() {
    documentsFirst_ = true;
    AppConfig c = config(false);
    c.icloud = AppConfig::Service{serve_->url(), serve_->token()};
    return makeBackend(c);
  }

  std::optional<testkit::QuarryService> serve_;
};

TEST_F(QuarryTurnTest, AQuestionBecomesAnAnswerWithASourceThatOpens) {
  const std::string arguments = json{{"query", "Pantheon Trastevere"}}.dump();
  model_.script({toolRound({{"call-1", "icloud_search_documents", arguments}}),
                 reply({"Start at the Pantheon, then lunch in Trastevere (rome.txt)."})});
  AppConfig c = config(false);
  c.icloud = AppConfig::Service{serve_->url(), serve_->token()};
  auto backend = makeBackend(c);
  const auto events = ask(*backend, "What did I plan for Rome?");

  const auto l = lines(events);
  ASSERT_EQ(l.size(), 5u) << ::testing::PrintToString(l);
  EXPECT_EQ(l[0], "started:icloud_search_documents");
  EXPECT_TRUE(l[1].starts_with("finished:")) << l[1];
  EXPECT_EQ(l[2], "token:Start at the Pantheon, then lunch in Trastevere (rome.txt).");
  EXPECT_EQ(l[3], "citations:Trips/rome.txt");
  EXPECT_EQ(l[4], "done");
  const auto sources = citationsOf(events);
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].name, "rome.txt");
  EXPECT_EQ(sources[0].fileURL, fs::canonical(home_.path() / "Documents/Trips/rome.txt").string());
  EXPECT_EQ(sources[0].thumbnail, "thumb:rome.txt");

  // The first request: persona, context block just before the question, the allowed quarry
  // tools in quarry's order and then the built-in ones.
  const json first = request(0);
  ASSERT_EQ(first["messages"].size(), 3u);
  EXPECT_EQ(first["messages"][0]["content"], LocalAgentBackend::systemPrompt());
  EXPECT_TRUE(first["messages"][1]["content"].get<std::string>().starts_with("Current context:"));
  EXPECT_EQ(first["messages"][2], (json{{"role", "user"}, {"content", "What did I plan for Rome?"}}));
  std::vector<std::string> offered;
  for (const json& tool : first["tools"]) offered.push_back(tool["function"]["name"]);
  ASSERT_GE(offered.size(), 6u);
  EXPECT_EQ(offered[0], "icloud_search_documents");
  const std::vector<std::string> builtIns(offered.end() - 5, offered.end());
  EXPECT_EQ(builtIns, (std::vector<std::string>{"save_note", "remember", "revise_note", "search_web", "update_setting"}));
  const auto& allowed = LocalAgentBackend::allowedMcpTools();
  for (auto name = offered.begin(); name != offered.end() - 5; ++name)
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), *name), allowed.end()) << *name;

  // The second: the model's call, then quarry's answer as the tool message, within the limit.
  const json second = request(1);
  const json& messages = second["messages"];
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[3]["tool_calls"][0]["function"]["arguments"], arguments);
  EXPECT_EQ(messages[4]["role"], "tool");
  EXPECT_EQ(messages[4]["tool_call_id"], "call-1");
  const std::string result = messages[4]["content"];
  EXPECT_NE(result.find("] Trips/rome.txt"), std::string::npos) << result;
  EXPECT_LE(result.size(), 6000u + 15u);
}

// Before the model's first round the turn searches the documents with the question, and the
// model is given the passages that share its words, each under its path, as that search's call
// and result after the question; the answer's source is the passage whose fact it quotes, though
// it does not name the file. A question about nothing in the documents is given no passage.
TEST_F(QuarryTurnTest, TheDocumentsAreSearchedFirstAndTheQuotedPassageIsTheSource) {
  model_.script({reply({"You have lunch in Trastevere, after the Pantheon."}), reply({"Paris."})});
  auto backend = documentsFirstBackend();
  const auto events = ask(*backend, "Where do I have lunch in Rome?");

  const auto l = lines(events);
  ASSERT_EQ(l.size(), 5u) << ::testing::PrintToString(l);
  EXPECT_EQ(l[0], "started:icloud_search_documents");
  EXPECT_EQ(l[3], "citations:Trips/rome.txt");
  const json first = request(0);
  const auto& messages = first["messages"];
  ASSERT_EQ(messages.size(), 5u) << messages.dump();
  EXPECT_EQ(messages[2]["content"], "Where do I have lunch in Rome?");
  const json call = messages[3]["tool_calls"][0];
  EXPECT_EQ(messages[3]["role"], "assistant");
  EXPECT_EQ(call["function"]["name"], "icloud_search_documents");
  EXPECT_EQ(json::parse(call["function"]["arguments"].get<std::string>()), (json{{"query", "Where do I have lunch in Rome?"}}));
  EXPECT_EQ(messages[4]["role"], "tool");
  EXPECT_EQ(messages[4]["tool_call_id"], call["id"]);
  const std::string given = messages[4]["content"];
  EXPECT_NE(given.find("\n\n--- Trips/rome.txt ---\nRome in April: the Pantheon, then lunch in Trastevere."),
            std::string::npos)
      << given;
  EXPECT_EQ(given.find("plan.md"), std::string::npos) << given;
  EXPECT_EQ(given.find("[chunk"), std::string::npos) << given;
  EXPECT_EQ(messages[1]["content"].get<std::string>().find("Trastevere"), std::string::npos);
  EXPECT_TRUE(first.contains("tools"));  // the document tools stay offered

  const auto general = ask(*backend, "What is the capital of France?");
  const json generalMessages = request(1)["messages"];
  EXPECT_EQ(generalMessages.size(), 3u) << generalMessages.dump();
  EXPECT_EQ(generalMessages.dump().find("What the user's documents say"), std::string::npos) << generalMessages.dump();
  EXPECT_TRUE(citationsOf(general).empty());
}

// A model that answers nothing from the passages given as the search's result is asked that
// round once more with the same passages in the context block, and its answer there is the turn's.
TEST_F(QuarryTurnTest, AModelThatAnswersNothingFromTheSearchResultGetsThePassagesInTheContextBlock) {
  model_.script({reply({""}), reply({"You have lunch in Trastevere, after the Pantheon."})});
  auto backend = documentsFirstBackend();
  const auto events = ask(*backend, "Where do I have lunch in Rome?");

  const auto l = lines(events);
  ASSERT_EQ(l.size(), 5u) << ::testing::PrintToString(l);
  EXPECT_EQ(l[2], "token:You have lunch in Trastevere, after the Pantheon.");
  EXPECT_EQ(l[3], "citations:Trips/rome.txt");
  EXPECT_EQ(request(0)["messages"].size(), 5u);  // the search's call and result after the question
  const json again = request(1)["messages"];
  ASSERT_EQ(again.size(), 3u) << again.dump();
  EXPECT_EQ(again[2]["content"], "Where do I have lunch in Rome?");
  const std::string context = again[1]["content"];
  EXPECT_NE(context.find("--- Trips/rome.txt ---\nRome in April: the Pantheon, then lunch in Trastevere."),
            std::string::npos)
      << context;
}

}  // namespace
}  // namespace halyard
