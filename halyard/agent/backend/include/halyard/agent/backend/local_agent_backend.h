#pragma once
// The assistant that answers on this machine: the local model served by tessel, the document
// and message indexes served by quarry and courier over MCP, and the agent's own tools. Each
// turn runs on a thread of its own: it brings the notes in step, offers the model the allowed
// indexer tools with the built-in ones, streams tool rounds, runs the tools the model asks for
// within the turn's budget, and closes the answer with its sources.
//
// Turns never overlap: a new stream() cancels the running turn and waits for it to end before
// the new one starts (on the new turn's thread, so stream() still returns at once), and all
// that a turn collects lives in that turn alone.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/cancel_flag.h"
#include "common/worker_pool.h"
#include "halyard/tools/agent_types/agent_backend.h"
#include "halyard/agent/tools/builtin_tools.h"
#include "halyard/agent/inference_client/inference_client.h"
#include "halyard/tools/mcp_client/mcp_client.h"
#include "halyard/agent/backend/model_control.h"
#include "halyard/agent/tools/place_access.h"
#include "halyard/base/foundation/app_paths.h"
#include "halyard/base/foundation/clock.h"
#include "halyard/library/inference_activity/inference_activity.h"
#include "halyard/library/index_source/index_source.h"
#include "halyard/base/settings/app_files.h"
#include "halyard/base/settings/helper_control.h"

namespace halyard {

struct Turn;
class ToolRoundHandler;

class LocalAgentBackend final : public AgentBackend {
 public:
  // What the backend works with; each must outlive the backend.
  struct Services {
    const AppPaths& paths;
    ModelRequestActivity& activity;
    ModelControl& model;
    IndexSource& index;
    PlaceAccess& place;
    HelperControl& helpers;
    Clock& clock;
    BuiltinTools::WebSearchRun webSearch = [](std::string_view query) { return WebSearch::run(query); };
    // The account's full name; empty when it has none.
    std::function<std::string()> userFullName = accountFullName;
    // A JPEG of the file's first page or picture for a citation chip.
    std::function<std::optional<std::string>(const std::filesystem::path&)> fileThumbnail = citationThumbnail;
    // A JPEG at most this many pixels on its longer side, made from picture bytes.
    std::function<std::optional<std::string>(std::string_view bytes, int maxSide)> jpegThumbnail = pictureThumbnail;
    // Each turn searches the documents with the question before the model's first round.
    bool searchDocumentsFirst = true;
  };

  static constexpr int kMaxRounds = 6;
  static constexpr int kMaxTokens = 4096;
  static constexpr int64_t kResultBudget = 28000;
  static constexpr int64_t kResultFloor = 800;
  static constexpr int64_t kResultCeiling = 6000;
  static constexpr int kImageAllowance = 2;
  static constexpr int kMentionedImageBudget = 3;
  static constexpr int kThumbnailSide = 1024;
  static constexpr std::chrono::seconds kContextLifetime{60};
  static constexpr std::string_view kClipSuffix = "\n\u2026[truncated]";
  // The search run with the question before the first round, and what of it the model is given.
  static constexpr std::string_view kDocumentSearchTool = "icloud_search_documents";
  static constexpr std::string_view kDocumentSearchCallId = "call_documents";
  static constexpr size_t kSearchQueryLimit = 500;  // characters of the question searched for
  static constexpr size_t kDocumentPassages = 3;

  // The indexer tools offered when any of them is listed.
  static const std::vector<std::string_view>& allowedMcpTools();

  // Fails with AgentError::config "bad inference url: …" or "bad MCP url: …". No request is made.
  static AgentResult<std::unique_ptr<LocalAgentBackend>> make(AppConfig config, Services services);
  ~LocalAgentBackend() override;

  AgentEventStream stream(std::vector<ChatMessage> conversation) override;
  void setAsker(std::optional<Asker> asker) override;
  void cancel() override;
  std::optional<std::string> availability(const common::CancelFlag& cancel) override;
  void warmUp(const common::CancelFlag& cancel) override;
  std::optional<std::string> title(const std::string& question, const std::string& answer,
                                   const common::CancelFlag& cancel) override;

  // The tools offered to the model, listed once and kept for the backend's life.
  CallResult<std::vector<nlohmann::json>> assembleTools(const common::CancelFlag* cancel);
  // Asks the document index to re-read one file; failures are ignored.
  void reindex(const std::string& relativePath, const common::CancelFlag* cancel = nullptr);

  // The fixed first message of every request.
  static const std::string& systemPrompt();
  // That message as every request, the warm-up's too, sends it.
  static nlohmann::json openingMessage();
  // The notice sent when the tool rounds are used up.
  static const std::string& outOfToolCallsPrompt();
  // What changes from one request to the next: date, indexes, place, settings, instructions.
  // Kept for under a minute.
  std::string buildContextBlock(const std::optional<Asker>& asker, const common::CancelFlag* cancel = nullptr);
  // "Today is <weekday> <yyyy-MM-dd>, <HH:mm> <zone>. Tomorrow is …; yesterday was …." in the
  // process's time zone.
  static std::string dateLine(Clock::WallTime now);
  // The place for a turn: an asker's own, else this machine's.
  std::optional<std::string> placeForTurn(const std::optional<Asker>& asker) const;

  const AppConfig& config() const { return config_; }
  const std::vector<McpClient>& clients() const { return clients_; }

  static std::string accountFullName();
  static std::optional<std::string> citationThumbnail(const std::filesystem::path& file);
  static std::optional<std::string> pictureThumbnail(std::string_view bytes, int maxSide);

 private:
  LocalAgentBackend(AppConfig config, Services services, InferenceClient inference, std::vector<McpClient> clients);

  void runTask(const common::CancelFlag& cancel, std::vector<ChatMessage> conversation, const AgentEventStream& events);
  CallResult<void> runTurn(Turn& turn, const std::vector<ChatMessage>& conversation, const std::vector<nlohmann::json>& tools);
  CallResult<void> runToolCalls(Turn& turn, const std::vector<InferenceToolCall>& calls, std::vector<std::string>& roundResults);
  // The search's call and result as the messages that follow the question; none without passages.
  std::vector<nlohmann::json> searchDocumentsFirst(Turn& turn, const std::vector<nlohmann::json>& tools);
  CallResult<void> askForAnswerAfterThought(Turn& turn, ToolRoundHandler& round);
  CallResult<void> closeAnswer(Turn& turn, std::string answer, int roundIndex);
  void forcedFinalAnswer(Turn& turn);
  void emitSources(Turn& turn, std::vector<Citation> sources);

  CallResult<McpToolResult> runToolCached(Turn& turn, const InferenceToolCall& call);
  CallResult<McpToolResult> runTool(Turn& turn, const InferenceToolCall& call);

  void showImages(Turn& turn, const std::string& resultText, const std::vector<std::string>& images,
                  const std::optional<std::string>& fileName);
  void recordFetchedImage(Turn& turn, const std::string& resultText, const std::vector<std::string>& images,
                          const std::string& fileName);
  void fetchMarkedImages(Turn& turn, const std::vector<std::string>& roundResults);
  void fetchMentionedImages(Turn& turn, const std::string& answer);
  std::optional<McpToolResult> fetchAttachment(Turn& turn, const std::string& name, std::string_view idPrefix);

  AppConfig config_;
  Services services_;
  InferenceClient inference_;
  std::vector<McpClient> clients_;
  BuiltinTools builtins_;

  std::mutex toolsMutex_;  // held while the list is assembled, so two callers list once
  std::vector<nlohmann::json> toolCache_;

  mutable std::mutex mutex_;  // guards what follows
  std::optional<Asker> asker_;
  std::optional<std::pair<std::string, Clock::WallTime>> contextCache_;
  common::CancelFlag turnCancel_;  // the latest turn's

  std::atomic<bool> warming_{false};

  // The one thread turns run on. Declared last, so it is joined before what its turns use goes.
  common::WorkerPool turns_{1};
};

}  // namespace halyard
