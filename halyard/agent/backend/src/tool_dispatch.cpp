// Where a tool call goes: a built-in tool, or the indexer whose namespace starts its name.
// Within a turn, a read-only call asked again with the same arguments is answered from memory.

#include "halyard/agent/tools/argument_cleaning.h"
#include "halyard/agent/backend/local_agent_backend.h"
#include "halyard/agent/tools/tool_schemas.h"
#include "turn.h"

namespace halyard {

CallResult<McpToolResult> LocalAgentBackend::runToolCached(Turn& turn, const InferenceToolCall& call) {
  if (isNoteWritingTool(call.name) || call.name == kUpdateSettingTool) return runTool(turn, call);
  std::string key = call.name;
  key += '\0';
  key += call.arguments;
  if (auto found = turn.memo.find(key); found != turn.memo.end()) return found->second;
  McpToolResult result = TRY(runTool(turn, call));
  turn.memo.emplace(std::move(key), result);
  return result;
}

CallResult<McpToolResult> LocalAgentBackend::runTool(Turn& turn, const InferenceToolCall& call) {
  const nlohmann::json arguments = cleanedArguments(call.arguments);
  if (BuiltinTools::isBuiltin(call.name)) return builtins_.run(call.name, arguments, turn.asker, turn.record);
  for (const McpClient& client : clients_) {
    if (call.name.starts_with(client.ns() + "_")) return client.callTool(call.name, arguments, &turn.cancel);
  }
  return common::fail(CallError(AgentError::service("unknown tool " + call.name)));
}

}  // namespace halyard
