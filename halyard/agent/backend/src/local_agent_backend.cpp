/*
 * Runs the assistant's turns one at a time on a worker thread and answers what surrounds them:
 * whether the model can be used, which tools it is offered and what a conversation is called.
 * stream() cancels the turn before it and queues runTask, which re-indexes notes, assembles the
 * tools, hands over to runTurn and reports through the event stream. mutex_ is held briefly for
 * the asker, the cached context and the cancel flag, while toolsMutex_ stays held during tool
 * listing. The adapter at the end lets a worker use the model manager by posting to the main
 * thread and waiting.
 */
#include "halyard/agent/backend/local_agent_backend.h"

#include <pwd.h>
#include <unistd.h>

#include <future>
#include <stop_token>
#include <type_traits>

#include "halyard/agent/tools/tool_schemas.h"
#include "halyard/agent/title/conversation_title.h"
#include "halyard/library/thumbnails/thumbnails.h"
#include "halyard/tools/notes/agent_files.h"
#include "turn.h"

namespace halyard {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Returns a pointer into `tool`, valid only while that JSON lives unchanged, or null unless the
// entry has the shape {"function": {"name": "…"}} with a string as the name.
const std::string* functionName(const Json& tool) {
  auto function = tool.find("function");
  if (function == tool.end() || !function->is_object()) return nullptr;
  auto name = function->find("name");
  return name != function->end() && name->is_string() ? &name->get_ref<const std::string&>() : nullptr;
}

}  // namespace

const std::vector<std::string_view>& LocalAgentBackend::allowedMcpTools() {
  static const std::vector<std::string_view> names{
      "icloud_search_documents",  "icloud_get_document",          "icloud_search_facts",   "imessage_search_messages",
      "imessage_get_recent_messages", "imessage_get_conversation", "imessage_get_attachment"};
  return names;
}

AgentResult<std::unique_ptr<LocalAgentBackend>> LocalAgentBackend::make(AppConfig config, Services services) {
  InferenceClient inference = TRY(InferenceClient::make(config, services.activity));
  std::vector<McpClient> clients;
  for (const auto& [name, service] : config.services()) {
    auto client = McpClient::make(name, service.url, service.token);
    // One service that cannot be set up fails the whole backend; the clients made so far are
    // dropped.
    if (!client) return common::fail(client.error());
    clients.push_back(std::move(*client));
  }
  // The constructor is private, so std::make_unique could not call it. The config is moved only
  // here, after the loop above has finished reading it.
  return std::unique_ptr<LocalAgentBackend>(
      new LocalAgentBackend(std::move(config), std::move(services), std::move(inference), std::move(clients)));
}

// builtins_ is built from config_ and services_, so those two must stay declared before it. Its
// callbacks capture `this`, which ties them to the object's address.
LocalAgentBackend::LocalAgentBackend(AppConfig config, Services services, InferenceClient inference,
                                     std::vector<McpClient> clients)
    : config_(std::move(config)),
      services_(std::move(services)),
      inference_(std::move(inference)),
      clients_(std::move(clients)),
      builtins_({services_.paths, config_, services_.helpers, services_.clock, services_.place, services_.webSearch,
                 [this](const std::string& path) { reindex(path); },
                 [this] {
                   // This callback takes mutex_, so built-in tools must not be run by code that
                   // already holds it. Clearing the cache makes the next context block read the
                   // settings and place afresh.
                   std::lock_guard lock(mutex_);
                   contextCache_.reset();
                 }}) {}

LocalAgentBackend::~LocalAgentBackend() {
  // The worker then finishes the turn at hand (and any queued one) at once, and is joined with
  // the members.
  std::lock_guard lock(mutex_);
  turnCancel_.cancel();
}

AgentEventStream LocalAgentBackend::stream(std::vector<ChatMessage> conversation) {
  AgentEventStream events;
  // Copies of a flag have to share one state: this one goes to turnCancel_ for cancel() and the
  // destructor, and to the queued task, which watches it.
  const common::CancelFlag cancel;
  common::CancelFlag previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(turnCancel_, cancel);
  }
  // Without this the new turn would sit in the queue until the old answer had run its full length,
  // as there is just one worker.
  previous.cancel();
  // Turns run one after another on the one worker, the newest after its cancelled predecessor.
  turns_.submit([this, cancel, events, conversation = std::move(conversation)]() mutable {
    runTask(cancel, std::move(conversation), events);
  });
  return events;
}

void LocalAgentBackend::runTask(const common::CancelFlag& cancel, std::vector<ChatMessage> conversation,
                                const AgentEventStream& events) {
  // The listener's going cancels the turn the moment it happens, on the listener's thread.
  const std::stop_callback listenerGone(events.listenerGone().stop_token(), [cancel] { cancel.cancel(); });

  Turn turn;
  turn.cancel = cancel;
  turn.emit = [events](AgentEvent event) { events.yield(std::move(event)); };
  {
    std::lock_guard lock(mutex_);
    // Copied once at the start, so a setAsker() call in the middle of a turn leaves turn.asker as
    // it was.
    turn.asker = asker_;
  }
  // TRY returns from this lambda and not from runTask, so an early failure still reaches the
  // closing events below.
  CallResult<void> outcome = [&]() -> CallResult<void> {
    try {
      // Notes are re-indexed before the turn starts, so that its searches can find what was just
      // written. A failed re-index does not stop the turn.
      for (const std::string& path : AgentFiles(config_, services_.paths).syncNotes()) reindex(path, &turn.cancel);
      const std::vector<Json> tools = TRY(assembleTools(&turn.cancel));
      return runTurn(turn, conversation, tools);
    } catch (const std::exception& error) {
      // Nothing may leave the turn's thread: an escaped exception would end the app.
      return common::fail(CallError(CallError::Kind::malformed, std::string("The answer stopped: ") + error.what()));
    }
  }();
  // A cancelled turn is no failure to the user and sends no Failed event. Done and finish() follow
  // on success, failure and cancellation alike, so a listener is not left waiting for the end.
  if (!outcome && !outcome.error().isCancelled()) events.yield(events::Failed{outcome.error().description()});
  events.yield(events::Done{});
  events.finish();
}

void LocalAgentBackend::setAsker(std::optional<Asker> asker) {
  std::lock_guard lock(mutex_);
  asker_ = std::move(asker);
  // The cached block may name the previous asker's place.
  contextCache_.reset();
}

void LocalAgentBackend::cancel() {
  std::lock_guard lock(mutex_);
  turnCancel_.cancel();
}

std::optional<std::string> LocalAgentBackend::availability(const common::CancelFlag& cancel) {
  // The model's state is looked at first, since most states explain the wait by themselves. Only
  // Idle, CheckingHardware and Ready give no text here and go on to the health request.
  const ModelState state = services_.model.state();
  const std::optional<std::string> waiting = std::visit(
      [](const auto& s) -> std::optional<std::string> {
        using S = std::decay_t<decltype(s)>;
        namespace ms = model_state;
        if constexpr (std::is_same_v<S, ms::UnsupportedHardware>) {
          return s.reason;
        } else if constexpr (std::is_same_v<S, ms::Failed>) {
          return s.message;
        } else if constexpr (std::is_same_v<S, ms::NeedsDownload>) {
          return "Your assistant's model isn't downloaded yet — finish setup to start asking questions.";
        } else if constexpr (std::is_same_v<S, ms::InsufficientDisk>) {
          return "There isn't enough free disk space for the assistant's model. Free some up, then try again.";
        } else if constexpr (std::is_same_v<S, ms::Downloading>) {
          const double total = static_cast<double>(s.progress.totalBytes);
          // The cast cuts off the fraction, so 999 of 1000 bytes shows 99% and not 100%. An
          // unknown total of 0 shows 0% instead of dividing by zero.
          const int64_t percent =
              total > 0 ? static_cast<int64_t>(static_cast<double>(s.progress.downloadedBytes) / total * 100.0) : 0;
          return "Your assistant is still downloading its model — " + std::to_string(percent) +
                 "% done. You can ask questions the moment it finishes.";
        } else if constexpr (std::is_same_v<S, ms::Paused>) {
          return "The model download is paused. Resume it to start asking questions.";
        } else if constexpr (std::is_same_v<S, ms::Verifying>) {
          return "Checking the downloaded model…";
        } else if constexpr (std::is_same_v<S, ms::StartingServer>) {
          return "The model is loading. This takes a minute or two after launch.";
        } else {
          // A state type added later stops the build here until someone decides what the user is
          // told about it.
          static_assert(std::is_same_v<S, ms::Idle> || std::is_same_v<S, ms::CheckingHardware> ||
                        std::is_same_v<S, ms::Ready>);
          return std::nullopt;
        }
      },
      state);
  if (waiting) return waiting;
  if (inference_.isHealthy(&cancel)) {
    if (clients_.empty()) {
      return "No document or message engine found. The app looks for its bundled helpers (the helpers folder beside "
             "the app) or an install in /usr/local/bin or ~/.local/bin.";
    }
    return std::nullopt;
  }
  // Ready without a healthy reply means the server had started and then went quiet. The restart
  // checks the state again on the main thread, because it may have changed since it was read
  // above. Idle and CheckingHardware fall through to the waking message.
  if (holds<model_state::Ready>(state)) {
    services_.model.restartIfReady();
    return "The local model stopped responding — restarting it.";
  }
  return "Waking Bramble up — the model takes a minute or two to load after you open the app.";
}

// The warm-up asks for the opening every turn shares, the persona and the tools, and nothing
// after it: the app's templates render that request as the opening alone, so what the server
// reads and keeps is a prefix of every later prompt, and a turn reads only what follows it.
void LocalAgentBackend::warmUp(const common::CancelFlag& cancel) {
  // exchange tests and sets in one step, so of two simultaneous callers one does the work and the
  // other returns at once without waiting for it.
  if (warming_.exchange(true)) return;
  if (auto tools = assembleTools(&cancel)) {
    // The tools come from the same cached list a turn gets, as a different list would change the
    // shared opening. One token is enough, because the reply is thrown away.
    const std::vector<Json> messages{openingMessage()};
    (void)inference_.streamChat(messages, *tools, 1, [](const InferenceChunk&) {}, &cancel);
  }
  warming_ = false;
}

std::optional<std::string> LocalAgentBackend::title(const std::string& question, const std::string& answer,
                                                    const common::CancelFlag& cancel) {
  const std::vector<Json> messages{{{"role", "system"}, {"content", ConversationTitle::instructions}},
                                   {{"role", "user"}, {"content", ConversationTitle::prompt(question, answer)}}};
  std::string collected;
  const auto answered = inference_.streamChat(
      messages, {}, ConversationTitle::kMaxTokens,
      [&](const InferenceChunk& chunk) {
        // Chunks of other kinds are skipped, so the title is made from answer text alone.
        if (const auto* token = std::get_if<chunks::Token>(&chunk)) collected += token->text;
      },
      &cancel);
  // A reply cut short (the server gave the model to a question, or the connection broke) is
  // the start of a title at best: the conversation keeps the start of its question.
  if (!answered) return std::nullopt;
  return ConversationTitle::fromReply(collected, question, answer);
}

CallResult<std::vector<Json>> LocalAgentBackend::assembleTools(const common::CancelFlag* cancel) {
  std::lock_guard lock(toolsMutex_);
  if (!toolCache_.empty()) return toolCache_;
  std::vector<Json> listed;
  for (const McpClient& client : clients_) {
    // When one client fails, the whole call fails and nothing is cached, so the next call lists
    // again.
    std::vector<Json> tools = TRY(client.listTools(cancel));
    listed.insert(listed.end(), std::make_move_iterator(tools.begin()), std::make_move_iterator(tools.end()));
  }
  std::vector<Json> offered;
  for (const Json& tool : listed) {
    const std::string* name = functionName(tool);
    if (name == nullptr) continue;
    const auto& allowed = allowedMcpTools();
    if (std::find(allowed.begin(), allowed.end(), *name) != allowed.end()) offered.push_back(tool);
  }
  // When no listed tool is on the allow list, the full listing is offered instead. `listed` is
  // still whole at this point because the loop above copies tools out of it rather than moving
  // them.
  if (offered.empty()) offered = std::move(listed);
  if (config_.documentRoot && !config_.documentRoot->empty())
    offered.insert(offered.end(), noteToolSchemas().begin(), noteToolSchemas().end());
  if (AppSettings::load(services_.paths).webSearchEnabled) offered.push_back(searchWebSchema());
  // This tool is added unconditionally, so a finished list is never empty. That is what lets the
  // emptiness test at the top mean "not assembled yet".
  offered.push_back(updateSettingSchema());
  toolCache_ = offered;
  return offered;
}

void LocalAgentBackend::reindex(const std::string& relativePath, const common::CancelFlag* cancel) {
  for (const McpClient& client : clients_) {
    // Only the first client with this namespace is asked; without one the call does nothing.
    if (client.ns() != "icloud") continue;
    (void)client.callTool("icloud_reindex_file", Json{{"rel_path", relativePath}}, cancel);
    return;
  }
}

std::string LocalAgentBackend::accountFullName() {
  // getpwuid_r places the entry's strings in this buffer, so the name must be copied out before
  // the function returns.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_gecos == nullptr)
    return "";
  const std::string gecos = found->pw_gecos;
  // The full name is the part before the first comma: "Full Name,Room 12" gives "Full Name". With
  // no comma, find returns npos and the whole field is kept.
  return gecos.substr(0, gecos.find(','));
}

std::optional<std::string> LocalAgentBackend::citationThumbnail(const std::filesystem::path& file) {
  const std::optional<QImage> image = loadThumbnail(file, kThumbnailSide);
  if (!image) return std::nullopt;
  return jpegBytes(*image, 70);
}

std::optional<std::string> LocalAgentBackend::pictureThumbnail(std::string_view bytes, int maxSide) {
  return jpegThumbnail(bytes, maxSide);
}

ModelState MainThreadModelControl::state() {
  std::promise<ModelState> promise;
  auto answer = promise.get_future();
  // The posted step uses the locals by reference, which holds because get() keeps this frame alive
  // until the value is set. Call it from a worker: the main thread would be waiting for a step
  // that it has to run itself.
  main_.post([&] { promise.set_value(manager_.state()); });
  return answer.get();
}

void MainThreadModelControl::restartIfReady() {
  std::promise<void> promise;
  auto done = promise.get_future();
  main_.post([&] {
    manager_.restartIfReady();
    promise.set_value();
  });
  // Returns once the manager's call has returned, which does not mean the server answers again; a
  // later availability() tells that.
  done.get();
}

}  // namespace halyard
