/*
 * Turns a conversation into the JSON body of a streamed chat request, in two ways behind one
 * interface. One source writes the body itself, with the persona and tool schemas as text in a
 * system message. The other runs the real agent against a fake model and takes the body the agent
 * posted. Both do their setup in the constructor, so body() can be called repeatedly, and both set
 * the same answer limit and ask for usage.
 */
#include "halyard_request.h"

#include <stdexcept>

#include "halyard/agent/backend/local_agent_backend.h"
#include "halyard/agent/tools/tool_schemas.h"
#include "quarry/mcp/tools.h"
#include "testkit/fake_streaming_chat.h"
#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/fake_helper_control.h"
#include "testkit/halyard/halyard_home.h"
#include "testkit/halyard/quarry_service.h"
#include "testkit/run_command.h"

namespace chat_turns {
namespace {

using nlohmann::json;

// The messages of the conversation: every question, and the answer of each but the last.
json chat_messages(const std::vector<Exchange>& conversation) {
  json messages = json::array();
  for (const Exchange& e : conversation) {
    messages.push_back({{"role", "user"}, {"content", e.question}});
    // An empty answer marks a question still open, so no assistant message is written for it and
    // the list can end on the user's turn.
    if (!e.answer.empty()) messages.push_back({{"role", "assistant"}, {"content", e.answer}});
  }
  return messages;
}

// The tools go into the prompt as plain text, not as a "tools" member of the request. The system
// text is built once, so all bodies from one instance start with the same prefix.
class PlainChat final : public RequestSource {
 public:
  PlainChat() {
    // Halyard's persona and tools: the agent's own eight (the note tools, search_web,
    // update_setting) and quarry's three it offers first.
    std::vector<json> tools = halyard::noteToolSchemas();
    tools.push_back(halyard::searchWebSchema());
    tools.push_back(halyard::updateSettingSchema());
    for (const json& t : quarry::mcp::tool_definitions()) {
      const std::string name = t.value("name", "");
      if (name != "search_documents" && name != "get_document" && name != "search_facts") continue;
      // Recasts an MCP definition as a function tool: inputSchema becomes parameters, and the name
      // gains a prefix, so search_documents is listed as icloud_search_documents.
      tools.push_back({{"type", "function"},
                       {"function", {{"name", "icloud_" + name}, {"description", t["description"]},
                                     {"parameters", t["inputSchema"]}}}});
    }
    system_ = halyard::LocalAgentBackend::systemPrompt() + "\n\nTools you may call, as JSON schemas:\n";
    for (const json& t : tools) system_ += t.dump() + "\n";
  }

  json body(const std::vector<Exchange>& conversation, int answer_tokens) override {
    json messages = json::array({{{"role", "system"}, {"content", system_}}});
    for (json& m : chat_messages(conversation)) messages.push_back(std::move(m));
    return {{"model", "chat"},       {"messages", messages},       {"stream", true},
            {"temperature", 0.0},    {"max_tokens", answer_tokens}, {"stream_options", {{"include_usage", true}}}};
  }

 private:
  std::string system_;
};

struct NullActivity final : halyard::ModelRequestActivity {
  void begin() override {}
  void end() override {}
};
struct ReadyModel final : halyard::ModelControl {
  halyard::ModelState state() override { return halyard::model_state::Ready{}; }
  void restartIfReady() override {}
};
struct EmptyIndex final : halyard::IndexSource {
  halyard::IndexStatus fetch(const common::CancelFlag*) override { return {}; }
};
// Reports no place and sharing off. applySetting answers as if it had succeeded but stores
// nothing, so no setting carries over between requests.
struct NoPlace final : halyard::PlaceAccess {
  std::optional<std::string> currentPlace() override { return std::nullopt; }
  halyard::PlaceSharing sharing() override { return halyard::PlaceSharing::off; }
  halyard::AgentResult<std::string> applySetting(halyard::AgentSetting, std::string value) override {
    return "set to " + value;
  }
};

// The agent against a recording model that answers every request with one short reply, and the
// built quarry serving an empty index in the agent's home.
class HalyardAgent final : public RequestSource {
 public:
  // The order matters: the config and the documents folder must exist before the scan, the scan
  // comes before serving, and the agent's config needs the URLs of both running servers and
  // quarry's token. A step that fails throws, so no half-started agent is handed out.
  explicit HalyardAgent(const std::filesystem::path& quarry_binary) {
    home_.write(".local/share/quarry/config.toml",
                "[source]\nroot = \"~/Documents\"\n\n[embeddings]\nprovider = \"debug-hash\"\n");
    home_.write("Documents/.keep", "");
    const auto scanned = testkit::run_command(quarry_binary.string() + " scan");
    if (scanned.status != 0) throw std::runtime_error("quarry scan failed: " + scanned.out + scanned.err);
    quarry_.emplace(quarry_binary, home_.path());
    if (quarry_->failure()) throw std::runtime_error("quarry does not serve: " + *quarry_->failure());
    // The reply is text with a "stop" finish and no tool call, which gives the agent nothing to
    // follow up on.
    model_.script({testkit::FakeStreamingChatServer::Answer::events(
        {testkit::FakeStreamingChatServer::content("Noted."), testkit::FakeStreamingChatServer::finish("stop")})});
    halyard::AppConfig config{model_.baseURL(), "chat", std::nullopt, std::nullopt, "~/Documents"};
    config.icloud = halyard::AppConfig::Service{quarry_->url(), quarry_->token()};
    halyard::LocalAgentBackend::Services services{home_.paths(), activity_, model_control_, index_,
                                                  place_,        helpers_,  clock_};
    auto made = halyard::LocalAgentBackend::make(config, services);
    if (!made.ok()) throw std::runtime_error("the agent did not start: " + made.error().message);
    backend_ = std::move(*made);
  }

  // The agent's first request for the conversation, its answer bounded by answer_tokens; the
  // usage of the prompt asked for as well (neither changes the prompt).
  json body(const std::vector<Exchange>& conversation, int answer_tokens) override {
    std::vector<halyard::ChatMessage> messages;
    for (const Exchange& e : conversation) {
      messages.emplace_back(halyard::ChatMessage::Role::user, e.question);
      if (!e.answer.empty()) messages.emplace_back(halyard::ChatMessage::Role::assistant, e.answer);
    }
    // The model's record grows across calls, so the count taken before the turn is the index of
    // the first new request: after 3 earlier ones, bodies[3] is this turn's. The stream has to be
    // drained before the record is read again; the reply itself is discarded.
    const size_t before = model_.requestBodies().size();
    (void)backend_->stream(std::move(messages)).collect();
    const auto bodies = model_.requestBodies();
    if (bodies.size() <= before) throw std::runtime_error("the agent sent no request");
    json body = json::parse(bodies[before]);
    // Overwrites any limit the agent chose; the messages and tools it sent stay untouched.
    body["max_tokens"] = answer_tokens;
    body["stream_options"] = {{"include_usage", true}};
    return body;
  }

 private:
  // Members are destroyed in reverse order, so quarry and the agent are gone before the home they
  // work in. Keep it declared first.
  testkit::HalyardHome home_;
  // Optional because it can start only after the constructor body has written the config and run
  // the scan.
  std::optional<testkit::QuarryService> quarry_;
  testkit::FakeStreamingChatServer model_;
  NullActivity activity_;
  ReadyModel model_control_;
  EmptyIndex index_;
  NoPlace place_;
  testkit::FakeHelperControl helpers_;
  testkit::FakeClock clock_;
  std::unique_ptr<halyard::LocalAgentBackend> backend_;  // last: it goes first
};

}  // namespace

std::unique_ptr<RequestSource> plain_chat() { return std::make_unique<PlainChat>(); }

// Runs the scan and starts the servers before returning, so a setup failure surfaces here as
// std::runtime_error and not at the first body().
std::unique_ptr<RequestSource> halyard_agent(const std::filesystem::path& quarry_binary) {
  return std::make_unique<HalyardAgent>(quarry_binary);
}

}  // namespace chat_turns
