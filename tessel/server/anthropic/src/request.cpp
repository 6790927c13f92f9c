/*
 * Describes how the JSON body of a messages request maps onto its C++ types, then reads a body
 * through those descriptions. Each record names its keys and the members they fill, and the
 * top-level record reaches messages, tools and the tool choice through its members. The
 * specialisations sit in common::json, where the primary templates live, and must be declared
 * before a use that would instantiate them. Limits and conversation rules are not checked here;
 * the route does that after reading.
 */
#include "tessel/server/anthropic/request.h"

#include "common/json_record.h"

namespace common::json {

using namespace tessel::server::anthropic;

template <>
struct JsonRead<AnthropicContent> {
  // The JSON carries no tag naming the alternative, so the value itself has to decide which one of
  // out.value is filled.
  static JsonResult<void> read(JsonCursor& in, AnthropicContent& out) {
    return read_untagged(in, "AnthropicContent", out.value);
  }
};

template <>
struct JsonRead<AnthropicSystem> {
  static JsonResult<void> read(JsonCursor& in, AnthropicSystem& out) {
    return read_untagged(in, "AnthropicSystem", out.value);
  }
};

template <>
const Record<AnthropicMessage>& json_record<AnthropicMessage>() {
  // Built on the first call and shared afterwards; initialisation of a function-local static is
  // thread-safe, so concurrent requests can ask for it.
  static const auto record = Record<AnthropicMessage>("AnthropicMessage")
                                 .positional()
                                 .required("role", &AnthropicMessage::role)
                                 .required("content", &AnthropicMessage::content);
  return record;
}

template <>
const Record<AnthropicTool>& json_record<AnthropicTool>() {
  // A tool must have a name. The description may be absent, and input_schema has a default to
  // stand in for a missing key.
  static const auto record = Record<AnthropicTool>("AnthropicTool")
                                 .positional()
                                 .required("name", &AnthropicTool::name)
                                 .optional("description", &AnthropicTool::description)
                                 .defaulted("input_schema", &AnthropicTool::input_schema);
  return record;
}

template <>
const Record<AnthropicToolChoice>& json_record<AnthropicToolChoice>() {
  static const auto record = Record<AnthropicToolChoice>("AnthropicToolChoice")
                                 .positional()
                                 .required("type", &AnthropicToolChoice::type)
                                 .optional("name", &AnthropicToolChoice::name);
  return record;
}

template <>
const Record<MessagesRequest>& json_record<MessagesRequest>() {
  using R = MessagesRequest;
  using Asked = tessel::server::completion::SamplingAsked;
  // The sampling keys are flat in the JSON but land in the nested sampling member, hence the
  // second member pointer. Keys not named here are collected in extra rather than lost, and the
  // route logs them by name.
  static const auto record = Record<R>("MessagesRequest")
                                 .required("model", &R::model)
                                 .required("max_tokens", &R::max_tokens)
                                 .required("messages", &R::messages)
                                 .optional("system", &R::system)
                                 .optional("temperature", &R::sampling, &Asked::temperature)
                                 .optional("top_p", &R::sampling, &Asked::top_p)
                                 .optional("top_k", &R::sampling, &Asked::top_k)
                                 .optional("tools", &R::tools)
                                 .optional("tool_choice", &R::tool_choice)
                                 .optional("stop_sequences", &R::stop_sequences)
                                 .defaulted("stream", &R::stream)
                                 .optional("metadata", &R::metadata)
                                 .extras(&R::extra);
  return record;
}

}  // namespace common::json

namespace tessel::server::anthropic {

common::json::JsonResult<MessagesRequest> read_messages_request(std::string_view body) {
  return common::json::read_json<MessagesRequest>(body);
}

}  // namespace tessel::server::anthropic
