/*
 * Tests script the model's answers, run a turn with ask, then compare the events flattened by
 * lines with expected strings, or look at the requests the fake servers received. config points at
 * the two fake servers, and makeBackend hands over the fakes, whose later changes the backend
 * still sees, so a test can alter the model state, the index or the clock between calls. A value
 * taken while building, such as documentsFirst_, must be set before makeBackend. A backend must
 * not outlive its fixture, because its callbacks capture this.
 */
#pragma once
// A local agent backend against a scripted model (a fake streaming chat server), a fake quarry
// MCP service, and fakes of the model manager, the index source and the place provider, in a
// temporary home whose documents folder is the document root.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "halyard/agent/backend/local_agent_backend.h"
#include "testkit/fake_mcp_server.h"
#include "testkit/fake_streaming_chat.h"
#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/fake_helper_control.h"
#include "testkit/halyard/halyard_home.h"

namespace halyard {

// The backend needs an activity object; this one keeps no record, so begin and end leave nothing
// to assert on.
struct NullActivity final : ModelRequestActivity {
  void begin() override {}
  void end() override {}
};

struct FakeModelControl final : ModelControl {
  ModelState current = model_state::Ready{};
  int restarts = 0;
  ModelState state() override { return current; }
  // Counts only a restart that takes effect: Ready becomes Idle and restarts goes from 0 to 1, and
  // a second call changes nothing until a test sets current back to Ready.
  void restartIfReady() override {
    if (!holds<model_state::Ready>(current)) return;
    current = model_state::Idle{};
    ++restarts;
  }
};

struct FakeIndexSource final : IndexSource {
  IndexStatus status;
  std::function<void()> onFetch;
  // Atomic, so fetches from different threads are counted correctly. A rise from 1 to 2 shows that
  // the backend asked again and did not reuse what it had kept.
  std::atomic<int> fetches{0};
  IndexStatus fetch(const common::CancelFlag*) override {
    ++fetches;
    // The hook runs before status is copied into the return value, so it can change what this very
    // fetch reports, or hold it up. An unset hook is skipped, since calling an empty std::function
    // throws.
    if (onFetch) onFetch();
    return status;
  }
};

struct FakePlace final : PlaceAccess {
  std::optional<std::string> place;
  PlaceSharing mode = PlaceSharing::off;
  std::optional<std::string> currentPlace() override { return place; }
  PlaceSharing sharing() override { return mode; }
  // Echoes the value and leaves mode as it was, so a test that needs another sharing mode sets it
  // itself.
  AgentResult<std::string> applySetting(AgentSetting, std::string value) override { return "set to " + value; }
};

using ScriptedCall = std::tuple<std::string, std::string, std::string>;  // id, name, arguments

class BackendFixture : public ::testing::Test {
 protected:
  using Server = testkit::FakeStreamingChatServer;
  using Answer = Server::Answer;

  BackendFixture() : quarry_("quarry-token") {
    home_.write("Documents/Bills/boiler.txt", "Boiler serviced 2025-03-02.");
    // The count is set by hand and not taken from the folder: one file is written, yet two are
    // reported as indexed.
    index_.status.documents.indexed = 2;
  }

  // One answer that asks for these tool calls.
  static Answer toolRound(const std::vector<ScriptedCall>& calls, const std::string& text = "") {
    std::vector<nlohmann::json> events;
    if (!text.empty()) events.push_back(Server::content(text));
    for (size_t i = 0; i < calls.size(); ++i) {
      const auto& [id, name, arguments] = calls[i];
      // The position in the list becomes the call's index, which keeps the calls of one answer
      // apart: two calls get 0 and 1.
      events.push_back(Server::toolCall(static_cast<int>(i), id, name, arguments));
    }
    // This finish reason marks the answer as a request for tools, after which the model is asked
    // again; reply ends with "stop", which closes the turn.
    events.push_back(Server::finish("tool_calls"));
    return Answer::events(events);
  }
  // One answer of these text pieces.
  static Answer reply(const std::vector<std::string>& pieces) {
    std::vector<nlohmann::json> events;
    for (const std::string& piece : pieces) events.push_back(Server::content(piece));
    events.push_back(Server::finish("stop"));
    return Answer::events(events);
  }

  AppConfig config(bool withQuarry = true) const {
    AppConfig c{model_.baseURL(), "tiny", std::nullopt, std::nullopt, "~/Documents"};
    // The token has to match the one quarry_ was constructed with. With withQuarry false no
    // service is configured at all, which is how a test gets a backend without a document engine.
    if (withQuarry) c.icloud = AppConfig::Service{quarry_.url(), "quarry-token"};
    return c;
  }

  std::unique_ptr<LocalAgentBackend> makeBackend(const AppConfig& c) {
    LocalAgentBackend::Services services{home_.paths(), activity_, modelControl_, index_, place_, helpers_, clock_};
    services.webSearch = [this](std::string_view query) -> AgentResult<WebSearch::Answer> {
      // A callback can run on a backend thread while the test thread goes on, so the lists these
      // callbacks append to are guarded by mutex_.
      std::lock_guard lock(mutex_);
      webQueries_.emplace_back(query);
      return WebSearch::Answer{"web results", {{"Hours", "https://www.example.org/hours", "", "page"},
                                               {"Menu", "https://example.net/menu", "", std::nullopt}}};
    };
    services.userFullName = [this] { return fullName_; };
    // Read once, here, unlike the full name, which the callback above reads anew at each call.
    services.searchDocumentsFirst = documentsFirst_;
    services.fileThumbnail = [this](const std::filesystem::path& file) -> std::optional<std::string> {
      std::lock_guard lock(mutex_);
      thumbnailed_.push_back(file);
      return "thumb:" + file.filename().string();
    };
    services.jpegThumbnail = [](std::string_view bytes, int) -> std::optional<std::string> {
      return "jpeg:" + std::string(bytes);
    };
    auto made = LocalAgentBackend::make(c, services);
    EXPECT_TRUE(made.ok()) << made.error().message;
    return std::move(*made);
  }
  std::unique_ptr<LocalAgentBackend> makeBackend() { return makeBackend(config()); }

  static testkit::FakeMcpServer::ToolReply textReply(std::string text) {
    return {std::move(text), false, std::nullopt, std::nullopt};
  }
  static ChatMessage question(std::string text) { return ChatMessage(ChatMessage::Role::user, std::move(text)); }

  std::vector<AgentEvent> ask(LocalAgentBackend& backend, std::vector<ChatMessage> conversation) {
    return backend.stream(std::move(conversation)).collect();
  }
  std::vector<AgentEvent> ask(LocalAgentBackend& backend, const std::string& text) {
    return ask(backend, std::vector<ChatMessage>{question(text)});
  }

  // Bodies are in order of arrival, counted from 0. An index with no request yet gives a JSON null
  // instead of a read past the end of the vector.
  nlohmann::json request(size_t i) const {
    const auto bodies = model_.requestBodies();
    if (i >= bodies.size()) return nullptr;
    return nlohmann::json::parse(bodies[i]);
  }
  size_t requestCount() const { return model_.requestBodies().size(); }
  // The quarry tools/call requests received, in order, by tool name.
  std::vector<std::string> quarryCalls() const {
    // Tool listings and other protocol messages carry a different method and are left out, so the
    // result shows just the tools that were run.
    std::vector<std::string> names;
    for (const auto& body : quarry_.bodies())
      if (body.value("method", "") == "tools/call") names.push_back(body["params"]["name"].get<std::string>());
    return names;
  }

  // A short line per event: "token:<text>", "thinking:<text>", "started:<tool>", "finished:<summary>",
  // "failed-tool:<error>", "citations:<path>|<path>", "apply:<setting>=<value>", "failed:<text>", "done".
  static std::vector<std::string> lines(const std::vector<AgentEvent>& events);
  // The answer text: every token joined.
  static std::string answerText(const std::vector<AgentEvent>& events);
  // The citations of the one citations event, or none.
  static std::vector<Citation> citationsOf(const std::vector<AgentEvent>& events);

  testkit::HalyardHome home_;
  Server model_;
  testkit::FakeMcpServer quarry_;
  NullActivity activity_;
  FakeModelControl modelControl_;
  FakeIndexSource index_;
  FakePlace place_;
  testkit::FakeHelperControl helpers_;
  testkit::FakeClock clock_;
  std::string fullName_ = "Sam Fields";
  bool documentsFirst_ = false;  // the tool loop's own tests script every search themselves
  std::mutex mutex_;
  std::vector<std::string> webQueries_;
  std::vector<std::filesystem::path> thumbnailed_;
};

inline std::vector<std::string> BackendFixture::lines(const std::vector<AgentEvent>& events) {
  std::vector<std::string> out;
  for (const AgentEvent& event : events) {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          // Besides the forms listed at the declaration, a note becomes "note:<text>". The last
          // branch takes every remaining alternative, so an event type added to the variant reads
          // as "done" until it gets a branch of its own.
          if constexpr (std::is_same_v<E, events::Token>) out.push_back("token:" + e.text);
          else if constexpr (std::is_same_v<E, events::Thinking>) out.push_back("thinking:" + e.text);
          else if constexpr (std::is_same_v<E, events::ToolStarted>) out.push_back("started:" + e.tool);
          else if constexpr (std::is_same_v<E, events::ToolFinished>) out.push_back("finished:" + e.summary);
          else if constexpr (std::is_same_v<E, events::ToolFailed>) out.push_back("failed-tool:" + e.error);
          else if constexpr (std::is_same_v<E, events::Citations>) {
            std::string paths;
            // The separator goes in front of each path after the first: a and b give
            // "citations:a|b", and an event without citations gives "citations:".
            for (const Citation& c : e.citations) paths += (paths.empty() ? "" : "|") + c.path;
            out.push_back("citations:" + paths);
          } else if constexpr (std::is_same_v<E, events::ApplySetting>) {
            out.push_back("apply:" + e.change.setting + "=" + e.change.value);
          } else if constexpr (std::is_same_v<E, events::Note>) out.push_back("note:" + e.text);
          else if constexpr (std::is_same_v<E, events::Failed>) out.push_back("failed:" + e.text);
          else out.push_back("done");
        },
        event);
  }
  return out;
}

inline std::string BackendFixture::answerText(const std::vector<AgentEvent>& events) {
  std::string text;
  for (const AgentEvent& event : events)
    if (const auto* token = std::get_if<events::Token>(&event)) text += token->text;
  return text;
}

// Stops at the first citations event. No such event and an event with an empty list both give an
// empty vector; lines tells the two apart.
inline std::vector<Citation> BackendFixture::citationsOf(const std::vector<AgentEvent>& events) {
  for (const AgentEvent& event : events)
    if (const auto* c = std::get_if<events::Citations>(&event)) return c->citations;
  return {};
}

}  // namespace halyard
