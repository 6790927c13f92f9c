/*
 * Defines how the body of a chat completions request is read from JSON. Record types list their
 * member names with the fields they fill, and types that come in several shapes are read into a
 * variant. read_chat_request starts at the request record, and nested values are read through the
 * other definitions. Names the request record does not list gather in extra_fields, which
 * refuse_unknown_fields examines once reading has succeeded.
 */
#include "tessel/server/openai/request.h"

#include "common/json_record.h"
#include "common/log.h"

namespace common::json {

using namespace tessel::server::openai;

// The JSON carries no tag to say which form it is, so the alternative of out.value has to be found
// from the value itself.
template <>
struct JsonRead<MessageContent> {
  static JsonResult<void> read(JsonCursor& in, MessageContent& out) {
    return read_untagged(in, "MessageContent", out.value);
  }
};

// Either one string or a list of strings; to_list() later evens out the two.
template <>
struct JsonRead<StopSequences> {
  static JsonResult<void> read(JsonCursor& in, StopSequences& out) { return read_untagged(in, "StopSequences", out.value); }
};

// Here, as in the other records, optional() names a std::optional field, so later code can tell
// that the member was absent, while defaulted() names a plain field that cannot show this. The
// arguments are text that itself holds JSON, and that text is parsed only when the message is put
// into the template's form.
template <>
const Record<RequestToolCallFunction>& json_record<RequestToolCallFunction>() {
  // A function-local static is built on the first call, and C++ makes that safe when several
  // threads arrive at once. Later calls return the same constant record.
  static const auto record = Record<RequestToolCallFunction>("RequestToolCallFunction")
                                 .positional()
                                 .required("name", &RequestToolCallFunction::name)
                                 .defaulted("arguments", &RequestToolCallFunction::arguments);
  return record;
}

// Inner records stand above the ones that hold them, because C++ wants an explicit specialisation
// declared before a use that would instantiate the template. The id and type may be missing;
// to_template_message fills in null and "function" for them.
template <>
const Record<RequestToolCall>& json_record<RequestToolCall>() {
  static const auto record = Record<RequestToolCall>("RequestToolCall")
                                 .positional()
                                 .optional("id", &RequestToolCall::id)
                                 .optional("type", &RequestToolCall::type)
                                 .required("function", &RequestToolCall::function);
  return record;
}

// Only the role is required, so an assistant message can carry tool_calls without content. The
// link from a tool's answer to its call, tool_call_id, is not enforced here either.
template <>
const Record<ChatMessage>& json_record<ChatMessage>() {
  static const auto record = Record<ChatMessage>("ChatMessage")
                                 .positional()
                                 .required("role", &ChatMessage::role)
                                 .optional("content", &ChatMessage::content)
                                 .optional("tool_calls", &ChatMessage::tool_calls)
                                 .optional("tool_call_id", &ChatMessage::tool_call_id)
                                 .optional("name", &ChatMessage::name);
  return record;
}

// A function that takes no arguments may leave out its parameters.
template <>
const Record<ToolFunction>& json_record<ToolFunction>() {
  static const auto record = Record<ToolFunction>("ToolFunction")
                                 .positional()
                                 .required("name", &ToolFunction::name)
                                 .optional("description", &ToolFunction::description)
                                 .defaulted("parameters", &ToolFunction::parameters);
  return record;
}

// The type is required here, unlike in a tool call inside a message.
template <>
const Record<Tool>& json_record<Tool>() {
  static const auto record =
      Record<Tool>("Tool").positional().required("type", &Tool::type).required("function", &Tool::function);
  return record;
}

template <>
const Record<NamedToolFunction>& json_record<NamedToolFunction>() {
  static const auto record =
      Record<NamedToolFunction>("NamedToolFunction").positional().required("name", &NamedToolFunction::name);
  return record;
}

// Reads the object form of a tool choice, such as
// {"type":"function","function":{"name":"lookup"}}.
template <>
const Record<NamedToolChoice>& json_record<NamedToolChoice>() {
  static const auto record = Record<NamedToolChoice>("NamedToolChoice")
                                 .positional()
                                 .required("type", &NamedToolChoice::type)
                                 .required("function", &NamedToolChoice::function);
  return record;
}

// Takes either a mode word such as "auto" or the object form read by the record above.
template <>
struct JsonRead<ToolChoice> {
  static JsonResult<void> read(JsonCursor& in, ToolChoice& out) { return read_untagged(in, "ToolChoice", out.value); }
};

// Name, strictness and schema are what the decoding constraint is planned from; plan_constraint
// does not pass the description on.
template <>
const Record<JsonSchemaSpec>& json_record<JsonSchemaSpec>() {
  static const auto record = Record<JsonSchemaSpec>("JsonSchemaSpec")
                                 .positional()
                                 .required("name", &JsonSchemaSpec::name)
                                 .defaulted("strict", &JsonSchemaSpec::strict)
                                 .required("schema", &JsonSchemaSpec::schema)
                                 .optional("description", &JsonSchemaSpec::description);
  return record;
}

template <>
const Record<ResponseFormat::JsonSchema>& json_record<ResponseFormat::JsonSchema>() {
  static const auto record = Record<ResponseFormat::JsonSchema>("ResponseFormat::JsonSchema", "struct variant")
                                 .positional()
                                 .required("json_schema", &ResponseFormat::JsonSchema::json_schema);
  return record;
}

// The "type" member picks the alternative. The two unit kinds carry no data, while "json_schema"
// needs a member of the same name beside it, as in
// {"type":"json_schema","json_schema":{"name":"a","schema":{}}}.
template <>
struct JsonRead<ResponseFormat> {
  static JsonResult<void> read(JsonCursor& in, ResponseFormat& out) {
    static const auto tagged = TaggedRecord<decltype(ResponseFormat::value)>("ResponseFormat", "type")
                                   .unit<ResponseFormat::Text>("text")
                                   .unit<ResponseFormat::JsonObject>("json_object")
                                   .variant<ResponseFormat::JsonSchema>("json_schema");
    return tagged.read(in, out.value);
  }
};

// The flag is a plain field, so leaving it out cannot be told from sending its default value.
template <>
const Record<StreamOptions>& json_record<StreamOptions>() {
  static const auto record =
      Record<StreamOptions>("StreamOptions").positional().defaulted("include_usage", &StreamOptions::include_usage);
  return record;
}

template <>
const Record<ChatCompletionsRequest>& json_record<ChatCompletionsRequest>() {
  using R = ChatCompletionsRequest;
  using Asked = tessel::server::completion::SamplingAsked;
  // Sampling members sit at the top level of the JSON but are stored one level down: the first
  // member pointer selects the sampling struct and the second the field in it. max_tokens and
  // max_completion_tokens stay separate here, and choosing between them is left to the later
  // checks. A name added to this list no longer reaches extra_fields, so listing "functions" would
  // switch off its refusal below.
  static const auto record = Record<R>("ChatCompletionsRequest")
                                 .required("model", &R::model)
                                 .required("messages", &R::messages)
                                 .optional("stop", &R::stop)
                                 .optional("tools", &R::tools)
                                 .optional("tool_choice", &R::tool_choice)
                                 .optional("response_format", &R::response_format)
                                 .optional("logit_bias", &R::logit_bias)
                                 .optional("thinking_start_token", &R::thinking_start_token)
                                 .optional("thinking_end_token", &R::thinking_end_token)
                                 .optional("kv_quant", &R::kv_quant)
                                 .optional("temperature", &R::sampling, &Asked::temperature)
                                 .optional("top_p", &R::sampling, &Asked::top_p)
                                 .optional("top_k", &R::sampling, &Asked::top_k)
                                 .optional("min_p", &R::sampling, &Asked::min_p)
                                 .optional("presence_penalty", &R::sampling, &Asked::presence_penalty)
                                 .optional("frequency_penalty", &R::sampling, &Asked::frequency_penalty)
                                 .optional("repetition_penalty", &R::sampling, &Asked::repetition_penalty)
                                 .optional("max_tokens", &R::max_tokens)
                                 .optional("max_completion_tokens", &R::max_completion_tokens)
                                 .optional("seed", &R::sampling, &Asked::seed)
                                 .defaulted("stream", &R::stream)
                                 .optional("stream_options", &R::stream_options)
                                 .optional("logprobs", &R::logprobs)
                                 .optional("top_logprobs", &R::top_logprobs)
                                 .optional("enable_thinking", &R::enable_thinking)
                                 .optional("thinking_budget", &R::thinking_budget)
                                 .optional("max_ctx", &R::max_ctx)
                                 .optional("image_max_tokens", &R::image_max_tokens)
                                 .optional("echo", &R::echo)
                                 .optional("service_tier", &R::service_tier)
                                 .extras(&R::extra_fields);
  return record;
}

}  // namespace common::json

namespace tessel::server::openai {

// A single string becomes a list of one; a list is copied as it is, so an empty one stays empty.
std::vector<std::string> StopSequences::to_list() const {
  if (const auto* one = std::get_if<std::string>(&value)) return {*one};
  return std::get<std::vector<std::string>>(value);
}

// Returns the message to refuse with, or nothing when the request may go on. "functions" is the
// one unlisted name that is refused; the others are ignored.
std::optional<std::string> refuse_unknown_fields(const ChatCompletionsRequest& request) {
  if (request.extra_fields.contains("functions"))
    return "field `functions` is not supported; describe the functions in `tools` instead, or remove the field "
           "from your request";
  // Skips the walk over the fields when debug logging is off. Only the names are logged, not the
  // values the client sent.
  if (common::min_log_level() <= common::LogLevel::Debug) {
    for (const auto& [key, value] : request.extra_fields.items())
      common::log(common::LogLevel::Debug, "tessel_server::openai::chat", "chat_completions: ignoring unknown request field",
                  {{"field", key}});
  }
  return std::nullopt;
}

// Unlisted names do not show up as an error of their own here, so the caller has to pass the
// result to refuse_unknown_fields.
common::json::JsonResult<ChatCompletionsRequest> read_chat_request(std::string_view body) {
  return common::json::read_json<ChatCompletionsRequest>(body);
}

}  // namespace tessel::server::openai
