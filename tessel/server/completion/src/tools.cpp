/*
 * Works out, from a request's tools and the model's registry entry, which tools the chat template
 * renders, which call format applies, and which token ends thinking; it also refuses tool names
 * holding control characters. plan_template_tools reads plan.tools and fills in template_tools,
 * format and active, in that order, because active depends on the other two. The entry may be null
 * in each function that takes one, and the lookups then give nullopt.
 */
#include "tessel/server/completion/tools.h"

#include <cstdio>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/server/engine/generator.h"

namespace tessel::server::completion {
namespace {

constexpr const char* kTarget = "tessel_server::openai::chat";

}  // namespace

void plan_template_tools(ToolPlan& plan, const ModelEntry* entry, bool template_takes_tools,
                         const std::string& model_id, const char* log_target) {
  using common::LogLevel;
  plan.template_tools = engine::normalized_to_jinja_tools(plan.tools);
  if (!plan.template_tools.empty() && !template_takes_tools) {
    common::log(LogLevel::Warn, log_target,
                "A9: template does not support tools — disabling tool injection for this request",
                {{"model_id", model_id}, {"tool_count", std::to_string(plan.template_tools.size())}});
    // Only the converted list is emptied; plan.tools keeps what the request declared. The empty
    // list also makes the plan inactive below, even when the model has a known call format.
    plan.template_tools.clear();
  }
  // The level is tested first so that the name list is not built when debug logging is off.
  if (!plan.template_tools.empty() && common::log_enabled(LogLevel::Debug)) {
    std::string names;
    for (const auto& name : tool_names(plan.template_tools)) names += (names.empty() ? "" : ",") + name;
    common::log(LogLevel::Debug, log_target, "chat_template: rendering with tools",
                {{"model_id", model_id},
                 {"tool_count", std::to_string(plan.template_tools.size())},
                 {"tool_names", "[" + names + "]"}});
  }
  plan.format = tool_call_format_of(entry);
  plan.active = !plan.template_tools.empty() && plan.format;
  if (!plan.template_tools.empty() && !plan.format) {
    COMMON_LOG(LogLevel::Debug, log_target, "tools requested but no parser for this arch; passthrough",
               {{"model_id", model_id}});
  }
}

std::optional<std::string> tool_name_refusal(std::string_view field, std::string_view name) {
  for (char c : name) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fall below 0x20; as
    // unsigned values they pass, so names outside ASCII are accepted.
    const auto byte = static_cast<uint8_t>(c);
    if (byte >= 0x20 && byte != 0x7F) continue;
    char code[8];
    std::snprintf(code, sizeof code, "U+%04X", byte);
    return std::string(field) + " holds the control character " + code + "; a tool name is printable text";
  }
  return std::nullopt;
}

std::vector<std::string> tool_names(const std::vector<nlohmann::ordered_json>& tools) {
  std::vector<std::string> names;
  for (const auto& tool : tools) {
    // Entries without a string function.name are skipped, so the result can be shorter than the
    // input and its indices need not match.
    if (!tool.is_object()) continue;
    auto function = tool.find("function");
    if (function == tool.end() || !function->is_object()) continue;
    auto name = function->find("name");
    if (name != function->end() && name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

std::optional<ToolCallFormat> tool_call_format_of(const ModelEntry* entry) {
  if (entry == nullptr) return std::nullopt;
  std::optional<std::string_view> source;
  // A missing template source does not end the lookup: detection still gets the architecture.
  if (entry->template_source) source = *entry->template_source;
  return detect_tool_call_format(source, entry->architecture);
}

std::optional<uint32_t> end_of_thinking_token(std::optional<uint32_t> budget, const ModelEntry* entry,
                                              const std::optional<std::string>& end_token) {
  if (!budget) return std::nullopt;
  // An explicit end token wins over the architecture's. A null entry falls through to the default
  // text here and is turned away by the next check.
  std::string text = end_token                                                     ? *end_token
                     : entry != nullptr && entry->architecture.starts_with("Gemma4") ? "<channel|>"
                                                                                     : "</think>";
  if (entry == nullptr || !entry->tokenizer) return std::nullopt;
  auto ids = encode(*entry->tokenizer, text);
  if (!ids.ok()) return std::nullopt;
  if (ids->empty()) {
    common::log(common::LogLevel::Warn, kTarget,
                "could not encode thinking end token — thinking budget will be a soft no-op",
                {{"model_id", entry->id}, {"end_token", text}});
    return std::nullopt;
  }
  // A marker that encodes to several tokens is represented by its last one: ids 5, 9 give 9.
  return ids->back();
}

}  // namespace tessel::server::completion
