/*
 * Turns the end of a generation into the protocol's terms for its callers. A finish reason becomes
 * a stop reason by plain string comparison. A forced-call answer goes through two steps, finding
 * the top-level JSON value and then reading it as a call, and failure is reported as none rather
 * than as an error.
 */
#include "tessel/server/anthropic/answer.h"

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/server/completion/json_output.h"

namespace tessel::server::anthropic {
namespace {

constexpr const char* kTarget = "tessel_server::anthropic";

}  // namespace

std::string map_stop_reason(const std::optional<std::string>& finish_reason) {
  if (!finish_reason || *finish_reason == "stop") return "end_turn";
  if (*finish_reason == "length") return "max_tokens";
  if (*finish_reason == "tool_calls") return "tool_use";
  common::log(common::LogLevel::Error, kTarget,
              "map_stop_reason: unrecognised finish reason; reporting error stop reason",
              {{"finish_reason", *finish_reason}});
  return "error";
}

std::optional<ParsedToolCall> forced_call_of(std::string_view answer, const std::optional<std::string>& finish_reason) {
  // An absent finish reason compares unequal here, so such an answer is still parsed.
  if (finish_reason == "length") return std::nullopt;
  const std::string value = completion::extract_top_level_json_value(answer).value_or("");
  auto call = completion::bare_json_to_tool_call(value);
  if (call) {
    COMMON_LOG(common::LogLevel::Debug, kTarget,
               "bare_json_tool_call_mode: synthesised tool call from constrained JSON output", {{"name", call->name}});
  } else if (!answer.empty()) {
    // An empty answer gives none without this warning, since there is no text to misread.
    common::log(common::LogLevel::Warn, kTarget,
                "bare_json_tool_call_mode: could not parse constrained output as tool call; returning as text",
                {{"json", value}});
  }
  return call;
}

Error unfinished_generation() { return Error::other("the generation ended before its final token"); }

}  // namespace tessel::server::anthropic
