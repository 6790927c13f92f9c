#pragma once
// The agent's own tools: save_note, remember, revise_note (notes in the document root),
// search_web (behind the near-me guard) and update_setting. Each refusal is worded as an
// instruction to the model and goes to it word for word. A tool records what it wrote or found
// in the turn's record; it never throws past the call.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "halyard/transcript/agent_event.h"
#include "halyard/tools/agent_types/call_error.h"
#include "halyard/agent/tools/place_access.h"
#include "halyard/agent/tools/turn_record.h"
#include "halyard/base/foundation/app_paths.h"
#include "halyard/base/foundation/clock.h"
#include "halyard/base/settings/app_files.h"
#include "halyard/base/settings/helper_control.h"
#include "halyard/tools/web/web_search.h"

namespace halyard {

class BuiltinTools {
 public:
  using WebSearchRun = std::function<AgentResult<WebSearch::Answer>(std::string_view query)>;

  struct Services {
    const AppPaths& paths;
    const AppConfig& config;
    HelperControl& helpers;  // remember keeps the instructions file out of the index
    Clock& clock;            // the date of a remembered line
    PlaceAccess& place;
    WebSearchRun webSearch;
    std::function<void(const std::string& relativePath)> reindex;  // asks the document index to re-read one file
    std::function<void()> forgetContext;                           // the context block must be rebuilt
  };

  explicit BuiltinTools(Services services) : services_(std::move(services)) {}

  static bool isBuiltin(std::string_view name);

  // Runs the built-in tool `name` with cleaned arguments for `asker`; what it writes or finds
  // goes into `record`.
  CallResult<McpToolResult> run(std::string_view name, const nlohmann::json& arguments,
                                const std::optional<Asker>& asker, TurnRecord& record) const;

  // The place for this turn: the asker's own when one asks (never this machine's), else this
  // machine's.
  std::optional<std::string> placeForTurn(const std::optional<Asker>& asker) const;

  // Each result as a citation: to webPages when it carries page text, else to webHits.
  static void recordWebResults(const std::vector<WebSearch::Result>& results, TurnRecord& record);

  static constexpr std::string_view kNearMeRefusal =
      "This search says \"near me\", which a search engine cannot resolve — it would answer for a random part of the "
      "world. No location is available: the user has not switched on \"Where You Are\" in Settings, or has not shared "
      "one from this device. Do NOT search again with \"near me\" or invent a town. Ask the user which town or area "
      "they mean, then search for that place by name.";

 private:
  AgentResult<std::string> saveNote(const nlohmann::json& arguments, TurnRecord& record) const;
  AgentResult<std::string> remember(const nlohmann::json& arguments) const;
  AgentResult<std::string> reviseNote(const nlohmann::json& arguments, TurnRecord& record) const;
  AgentResult<std::string> updateSetting(const nlohmann::json& arguments, const std::optional<Asker>& asker,
                                         TurnRecord& record) const;
  AgentResult<std::string> searchWeb(const nlohmann::json& arguments, const std::optional<Asker>& asker,
                                     TurnRecord& record) const;

  Services services_;
};

}  // namespace halyard
