/*
 * Checks the backend from outside, through the requests that reach the fake model and quarry
 * servers and the events a turn yields. The tests go from set-up, availability and the tool list
 * to warm-up, titles, request priority, the note under unsupported answers, and cancelling. Model
 * answers are scripted in the order in which requests will arrive, so the order of calls within a
 * test matters. Where two calls overlap, the test waits for a sign that the first has reached a
 * server before it makes the second.
 */
#include "backend_fixture.h"
#include "common/search_hit.h"
#include "halyard/agent/backend/records_note.h"

#include <future>
#include <thread>

namespace halyard {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class BackendTest : public BackendFixture {};

TEST_F(BackendTest, SetUpFailsOnlyOnAddressesThatCannotWork) {
  AppConfig badInference = config();
  badInference.inferenceURL = "not a url";
  // make reports a bad address through its result, so the test calls it directly; makeBackend
  // would record a test failure.
  auto failed = LocalAgentBackend::make(badInference, {home_.paths(), activity_, modelControl_, index_, place_, helpers_, clock_});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), AgentError::config("bad inference url: not a url"));

  AppConfig badService = config();
  // Service addresses are checked as well as the inference address. An empty URL counts as
  // configured and bad, which is why nothing follows the colon in the message, whereas a service
  // that is left out is no error, as config(false) shows below.
  badService.imessage = AppConfig::Service{"", std::nullopt};
  failed = LocalAgentBackend::make(badService, {home_.paths(), activity_, modelControl_, index_, place_, helpers_, clock_});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), AgentError::config("bad MCP url: "));

  auto backend = makeBackend(config(false));
  EXPECT_TRUE(backend->clients().empty());
  // Building a backend sends the model nothing; the first request waits for a call that needs one.
  EXPECT_EQ(requestCount(), 0u);
  EXPECT_TRUE(quarry_.requests().empty());
}

TEST_F(BackendTest, AvailabilityFollowsTheModelStateThenTheServer) {
  struct Case {
    ModelState state;
    std::optional<std::string> text;
  };
  // The fake server answers normally during this loop. States that keep the person from asking
  // give their own text, and the last three give none, which leaves the verdict to the server. The
  // percentage for 1 of 3 is 33, and a total of 0 gives 0% with no division by zero.
  const std::vector<Case> cases{
      {model_state::UnsupportedHardware{"No AVX2."}, "No AVX2."},
      {model_state::Failed{"The download broke.", false}, "The download broke."},
      {model_state::NeedsDownload{100},
       "Your assistant's model isn't downloaded yet — finish setup to start asking questions."},
      {model_state::InsufficientDisk{10, 1},
       "There isn't enough free disk space for the assistant's model. Free some up, then try again."},
      {model_state::Downloading{{1, 3, 0}},
       "Your assistant is still downloading its model — 33% done. You can ask questions the moment it finishes."},
      {model_state::Downloading{{5, 0, 0}},
       "Your assistant is still downloading its model — 0% done. You can ask questions the moment it finishes."},
      {model_state::Paused{{1, 2, 0}}, "The model download is paused. Resume it to start asking questions."},
      {model_state::Verifying{}, "Checking the downloaded model…"},
      {model_state::StartingServer{}, "The model is loading. This takes a minute or two after launch."},
      {model_state::Idle{}, std::nullopt},
      {model_state::CheckingHardware{}, std::nullopt},
      {model_state::Ready{}, std::nullopt},
  };
  auto backend = makeBackend();
  const common::CancelFlag never;
  for (const Case& c : cases) {
    modelControl_.current = c.state;
    EXPECT_EQ(backend->availability(never), c.text) << describe(c.state);
  }

  auto alone = makeBackend(config(false));
  // The loop left the model Ready, a state in which the other backend had nothing to report, so
  // this text comes from having no service configured.
  EXPECT_EQ(alone->availability(never),
            "No document or message engine found. The app looks for its bundled helpers (the helpers folder beside the "
            "app) or an install in /usr/local/bin or ~/.local/bin.");

  model_.modelsStatus(503);
  // While the server refuses, a model that is still coming up is described as waking. Both
  // elements are spelled as ModelState because a braced list in a range-for needs one common type.
  for (ModelState waking : {ModelState(model_state::Idle{}), ModelState(model_state::CheckingHardware{})}) {
    modelControl_.current = waking;
    EXPECT_EQ(backend->availability(never),
              "Waking Bramble up — the model takes a minute or two to load after you open the app.");
  }
  EXPECT_EQ(modelControl_.restarts, 0);
  // A refusing server means a stopped model only when the state claims Ready. The backend then
  // asks for a restart, the fake counts 1 and moves to Idle, and a further check would give the
  // waking text again.
  modelControl_.current = model_state::Ready{};
  EXPECT_EQ(backend->availability(never), "The local model stopped responding — restarting it.");
  EXPECT_EQ(modelControl_.restarts, 1);
  EXPECT_TRUE(holds<model_state::Idle>(modelControl_.current));
}

TEST_F(BackendTest, TheToolListOffersAllowedIndexerToolsThenTheBuiltIns) {
  quarry_.addTool({"list_documents", "List"}, [](const json&) { return textReply(""); });
  quarry_.addTool({"search_documents", "Search"}, [](const json&) { return textReply(""); });
  quarry_.addTool({"sync_status", "Status"}, [](const json&) { return textReply(""); });
  auto names = [](const std::vector<json>& tools) {
    std::vector<std::string> out;
    for (const json& tool : tools) out.push_back(tool["function"]["name"]);
    return out;
  };
  auto backend = makeBackend();
  auto tools = backend->assembleTools(nullptr);
  ASSERT_TRUE(tools.ok());
  // The server lists three tools, but list_documents and sync_status are held back. The one that
  // passes gets the service's name as a prefix, icloud_, and comes before the built-ins.
  EXPECT_EQ(names(*tools), (std::vector<std::string>{"icloud_search_documents", "save_note", "remember", "revise_note",
                                                     "search_web", "update_setting"}));
  // The first call has already listed the server's tools, so the number of methods received must
  // not grow with the second.
  const size_t listings = quarry_.methods().size();
  EXPECT_TRUE(backend->assembleTools(nullptr).ok());
  EXPECT_EQ(quarry_.methods().size(), listings);  // kept for the backend's life

  AppSettings settings;
  settings.webSearchEnabled = false;
  settings.save(home_.paths());
  // Two things shorten the built-ins for this backend: web search is off, which removes
  // search_web, and there is no document root, which removes save_note, remember and revise_note.
  // update_setting depends on neither.
  AppConfig noRoot = config();
  noRoot.documentRoot = "";
  testkit::FakeMcpServer strange("quarry-token");
  strange.addTool({"ping_me", "x"}, [](const json&) { return textReply(""); });
  strange.addTool({"echo", "x"}, [](const json&) { return textReply(""); });
  noRoot.icloud = AppConfig::Service{strange.url(), "quarry-token"};
  auto other = makeBackend(noRoot);
  // Neither name is among those held back above, so both pass, in the order the server was given
  // them.
  EXPECT_EQ(names(*other->assembleTools(nullptr)), (std::vector<std::string>{"icloud_ping_me", "icloud_echo", "update_setting"}));

  strange.answerWith(500);
  // This has to be a new backend: other already holds its list and would not ask the server again.
  auto failing = makeBackend(noRoot);
  EXPECT_FALSE(failing->assembleTools(nullptr).ok());
  strange.answerWith(std::nullopt);
  EXPECT_TRUE(failing->assembleTools(nullptr).ok());  // a failed listing is tried again
}

TEST_F(BackendTest, AFailedToolListingFailsTheTurn) {
  quarry_.answerWith(500);
  auto backend = makeBackend();
  // The failed event names the service and its HTTP status, and done still follows it, so a
  // failing turn closes the same way as a successful one.
  EXPECT_EQ(lines(ask(*backend, "Hi")), (std::vector<std::string>{"failed:icloud MCP HTTP 500", "done"}));
}

TEST_F(BackendTest, OneWarmUpAtATime) {
  // The 300 ms delay keeps the first warm-up in flight long enough for the second call to find it
  // running.
  model_.script({Answer::events({Server::content("h"), Server::finish("length")}, 300ms)});
  auto backend = makeBackend(config(false));
  const common::CancelFlag never;
  // The loop below waits until this thread's request has reached the server. Without it the main
  // thread could get in first, and its own call would be the one that does the warm-up.
  std::thread first([&] { backend->warmUp(never); });
  while (requestCount() == 0) std::this_thread::sleep_for(5ms);
  backend->warmUp(never);  // returns at once while the first runs
  EXPECT_EQ(requestCount(), 1u);
  first.join();
  const json body = request(0);
  // One token is enough: the warm-up is there to make the server read the prompt, and its answer
  // is of no use.
  EXPECT_EQ(body["max_tokens"], 1);
  EXPECT_EQ(body["messages"], (json{{{"role", "system"}, {"content", LocalAgentBackend::systemPrompt()}}}));
  // With no service configured the list holds just the built-ins: save_note, remember,
  // revise_note, search_web and update_setting.
  EXPECT_EQ(body["tools"].size(), 5u);
  // The guard lasts only as long as a warm-up runs, so a later call sends a second request.
  backend->warmUp(never);
  EXPECT_EQ(requestCount(), 2u);
}

// The server keeps what it read of a prompt and serves a later one that extends it: the warm-up
// asks for the opening alone, and every turn's request, in any conversation and at any time,
// sends that opening byte for byte before what changes.
TEST_F(BackendTest, EveryTurnOpensWithTheWarmUpsBytes) {
  auto backend = makeBackend(config());
  const common::CancelFlag never;
  // One answer for each request: the warm-up takes the first and the three turns take one each,
  // since none of these answers asks for a tool. That makes four requests, with the warm-up at
  // index 0.
  model_.script({reply({"h"}), reply({"Dana Okafor."}), reply({"In 2027."}), reply({"Yes."})});
  backend->warmUp(never);
  (void)ask(*backend, "Who serviced my boiler?");
  clock_.advance(std::chrono::minutes(5));  // a new date line in the context block
  (void)ask(*backend, std::vector<ChatMessage>{question("Who serviced my boiler?"),
                                               ChatMessage(ChatMessage::Role::assistant, "Dana Okafor."),
                                               question("When is the next service?")});
  (void)ask(*backend, "Is the boiler under warranty?");
  ASSERT_EQ(requestCount(), 4u);
  const auto bodies = model_.requestBodies();
  const json warmUp = json::parse(bodies[0]);
  // The warm-up sends the system message alone. A turn puts its changing text, such as the date,
  // in later messages, and that lets messages[0] stay identical.
  ASSERT_EQ(warmUp["messages"].size(), 1u);
  for (size_t i = 1; i < bodies.size(); ++i) {
    const json turn = json::parse(bodies[i]);
    EXPECT_EQ(turn["messages"][0].dump(), warmUp["messages"][0].dump()) << i;
    EXPECT_EQ(turn["tools"].dump(), warmUp["tools"].dump()) << i;
    // A request without enable_thinking counts as false, so leaving it out matches sending false.
    EXPECT_EQ(turn.value("enable_thinking", false), warmUp.value("enable_thinking", false)) << i;
    EXPECT_GT(turn["messages"].size(), 1u) << i;
  }
}

TEST_F(BackendTest, TitlesAreCleanedFromWhatArrived) {
  auto backend = makeBackend(config(false));
  const common::CancelFlag never;
  model_.script({reply({"**Boiler ", "service dates**"})});
  // The question is cut to 500 characters: of 600 q's and " boiler", 500 q's are sent and the last
  // word never reaches the model. The ** marks arrive in two different pieces and are gone from
  // the title.
  EXPECT_EQ(backend->title(std::string(600, 'q') + " boiler", "It was serviced on these dates.", never),
            "Boiler service dates");
  const json body = request(0);
  // A title is a few words, so the answer is capped at 24 tokens, and without tools the model
  // cannot answer with a tool call.
  EXPECT_EQ(body["max_tokens"], 24);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_EQ(body["messages"][1]["content"], "Title this conversation.\n\nThe person asked: " + std::string(500, 'q') +
                                                "\n\nThey were told: It was serviced on these dates.");

  // The stream's lines run out after two words: the title is made of them.
  model_.script({Answer::lines({"data: " + Server::content("Boiler ").dump(), "", "data: " + Server::content("dates").dump(),
                                "", "data: {broken"})});
  // The last line is broken JSON and no finish event comes, yet "Boiler " and "dates" are joined
  // and used. A stream that merely breaks off keeps its text, unlike the error answers below.
  EXPECT_EQ(backend->title("Boiler dates?", "March.", never), "Boiler dates");
  // An answer that failed, even part way, gives no title; nor does one that echoes the request.
  model_.script({Answer::error(500, "{}")});
  EXPECT_EQ(backend->title("When?", "March.", never), std::nullopt);
  model_.script({Answer::error(503, R"({"error":{"message":"this request gave way"}})")});
  EXPECT_EQ(backend->title("Boiler dates?", "March.", never), std::nullopt);
  // The joined text begins with "The person asked:", a label that the title request itself
  // contains, so it is taken for an echo and dropped.
  model_.script({reply({"The person asked: ", "Boiler dates"})});
  EXPECT_EQ(backend->title("Boiler dates?", "March.", never), std::nullopt);
}

// A turn's rounds are what a person waits on: they ask the server to serve them first. The
// warm-up and titles are background work, which the server may stop for a turn.
TEST_F(BackendTest, TurnRoundsAskToGoFirstAndBackgroundRequestsDoNot) {
  quarry_.addTool({"search_documents", "Search"}, [](const json&) { return textReply("Bills/boiler.txt: serviced"); });
  // The answers follow the order of the calls: the turn's tool round and its closing answer are
  // requests 0 and 1, the warm-up is 2 and the title is 3.
  model_.script({toolRound({{"c1", "icloud_search_documents", R"({"query":"boiler"})"}}), reply({"In March."}),
                 reply({"h"}), reply({"Boiler service"})});
  auto backend = makeBackend();
  ask(*backend, "When was the boiler serviced?");
  const common::CancelFlag never;
  backend->warmUp(never);
  (void)backend->title("When was the boiler serviced?", "In March.", never);
  ASSERT_EQ(requestCount(), 4u);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(request(i)["service_tier"], "priority") << i;
  // Background requests leave the field out altogether and do not name some lower tier.
  for (size_t i = 2; i < 4; ++i) EXPECT_FALSE(request(i).contains("service_tier")) << request(i).dump();
}

// An answer to a question about the user's own things that drew on none of them says so under
// the answer; one that searched, a general question, or an app with no document engine carries
// no note.
TEST_F(BackendTest, AnAnswerAboutTheirOwnThingsThatConsultedNoDocumentSaysSo) {
  quarry_.addTool({"search_documents", "Search"}, [](const json&) {
    // The header comes from the shared formatter, so the fake result has the layout of a real
    // search hit. The number 4471 in its text is what later answers are measured against.
    return textReply("1 result(s)\n\n" +
                     common::format_search_hit_header(4, 2, "Bills/policy.txt", std::string("txt"), std::nullopt,
                                                      std::nullopt) +
                     "\nHome insurance policy number 4471, renewed in March.\n");
  });
  const std::string note = "note:" + std::string(records_note::kText);
  struct Case {
    std::string question;
    std::vector<Answer> answers;
    bool withQuarry;
    bool noted;
  };
  // The note needs a question about the user's own things, a configured document engine and an
  // answer that used no document. The second question has no "my", yet the letter counts as the
  // user's own. The third repeats the first question but searches, so it gets no note, and the
  // last repeats it without an engine.
  const std::vector<Case> cases{
      {"What's my home insurance policy number?", {reply({"It is like 3001."})}, true, true},
      {"What does the letter from the council say?", {reply({"It asks for 5 mg."})}, true, true},
      {"What's my home insurance policy number?",
       {toolRound({{"c1", "icloud_search_documents", R"({"query":"policy number"})"}}), reply({"It is 4471."})},
       true, false},
      {"What is the capital of France?", {reply({"Paris."})}, true, false},
      {"What's my home insurance policy number?", {reply({"I can't look."})}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    model_.script(c.answers);
    // Each case gets a backend of its own, because the quarry setting is fixed when the backend is
    // made.
    auto backend = makeBackend(config(c.withQuarry));
    const auto events = lines(ask(*backend, c.question));
    const bool noted = std::find(events.begin(), events.end(), note) != events.end();
    EXPECT_EQ(noted, c.noted);
    EXPECT_EQ(events.back(), "done");
  }

  // The app searches first and hands the model the policy's passage: an answer that quotes it drew
  // on the documents; one that invents its own number did not, though the search ran.
  documentsFirst_ = true;
  // The flag above has to be set before makeBackend, which reads it once. The script holds just
  // the closing answer, so the search that opens the events is the app's own. What decides is the
  // number: 4471 stands in the passage that came back and 3001 does not.
  for (const auto& [answer, noted] : std::vector<std::pair<std::string, bool>>{{"It is 4471.", false},
                                                                             {"It is like 3001.", true}}) {
    SCOPED_TRACE(answer);
    model_.script({reply({answer})});
    auto backend = makeBackend();
    const auto events = lines(ask(*backend, "What's my home insurance policy number?"));
    // Calling front() on an empty vector is undefined, so a turn without events has to end the
    // test here.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "started:icloud_search_documents");
    EXPECT_EQ(std::find(events.begin(), events.end(), note) != events.end(), noted) << ::testing::PrintToString(events);
  }
}

// Matching ignores case, as OUR shows, and goes by whole words: myrtle begins with "my" but is a
// general question. A possessive is not required, since the boiler warranty, the bills and the
// receipt also count as the user's own.
TEST(RecordsNote, QuestionsAboutTheUsersOwnThings) {
  for (const char* own : {"When is my car insurance due?", "Where are OUR passports?", "Is the boiler warranty still valid?",
                          "What did the bills say last month?", "Find the receipt for the sofa", "whose is mine"})
    EXPECT_TRUE(records_note::asksAboutOwnThings(own)) << own;
  for (const char* general : {"What is the capital of France?", "How do I boil an egg?", "Write a haiku about rain",
                              "Is myrtle poisonous to cats?"})
    EXPECT_FALSE(records_note::asksAboutOwnThings(general)) << general;
}

// Runs two turns on one backend, the second started while a tool call of the first is still held
// open, to show that sources gathered for a cancelled turn do not turn up in the next one.
TEST_F(BackendTest, StopThenSendKeepsEachTurnsSourcesApart) {
  home_.write("Documents/.keep", "");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> blocking{false};
  quarry_.addTool({"search_documents", "Search"}, [&](const json&) {
    blocking = true;
    // Holds the first turn's search until the test releases it. The 10 s limit keeps the test from
    // hanging if the release never comes.
    released.wait_for(10s);
    return textReply("[chunk 1] Bills/boiler.txt\nx");
  });
  quarry_.addTool({"reindex_file", "Re-read"}, [](const json&) { return textReply("ok"); });
  model_.script({toolRound({{"a", "save_note", json{{"title", "Alpha"}, {"content", "first"}}.dump()},
                            {"b", "icloud_search_documents", json{{"query", "boiler"}}.dump()}}),
                 toolRound({{"c", "save_note", json{{"title", "Beta"}, {"content", "second"}}.dump()}}),
                 reply({"Saved Beta."})});
  auto backend = makeBackend();
  // The loop below waits for the search to begin, which proves that this turn has taken its
  // scripted answer. If the second turn started sooner, the two could take each other's answers.
  auto firstTurn = backend->stream({question("Save Alpha and search")});
  while (!blocking) std::this_thread::sleep_for(5ms);
  backend->cancel();
  auto secondTurn = backend->stream({question("Save Beta")});
  // The search is still held while these events are gathered. It is released only afterwards, so
  // its late result comes back when the second turn has already been started.
  const auto first = firstTurn.collect();
  release.set_value();
  const auto second = secondTurn.collect();

  EXPECT_EQ(lines(first).back(), "done");
  EXPECT_TRUE(citationsOf(first).empty());
  const auto sources = citationsOf(second);
  // Alpha was asked for on the same backend, so a second entry here would mean that the turns
  // share their sources. The size is asserted first because the next line indexes the vector.
  ASSERT_EQ(sources.size(), 1u) << lines(second).size();
  EXPECT_EQ(sources[0].path, "Bramble Notes/Beta.md");
  EXPECT_EQ(lines(second).back(), "done");
}

}  // namespace
}  // namespace halyard
