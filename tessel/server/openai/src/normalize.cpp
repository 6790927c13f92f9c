#include "tessel/server/openai/normalize.h"

#include <cmath>

#include "common/float_format.h"
#include "common/json_record.h"
#include "tessel/server/openai/content_parts.h"
#include "tessel/server/http/errors.h"

namespace tessel::server::openai {
namespace {

// Arguments text as JSON (any value); {} when it does not parse.
RawJson parse_arguments(const std::string& text) {
  auto parsed = common::json::parse_ordered(text, common::json::DuplicateKeys::KeepLast);
  if (!parsed.ok()) return RawJson::object();
  return std::move(parsed).value();
}

RawJson tool_call_object(const RequestToolCall& call) {
  RawJson function = RawJson::object();
  function["name"] = call.function.name;
  function["arguments"] = parse_arguments(call.function.arguments);
  RawJson out = RawJson::object();
  out["id"] = call.id ? RawJson(*call.id) : RawJson(nullptr);
  out["type"] = call.type ? *call.type : std::string("function");
  out["function"] = std::move(function);
  return out;
}

bool starts_with_data_scheme(std::string_view text) {
  static constexpr std::string_view kScheme = "data:";
  if (text.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

// A forced call's arguments name the properties the tool declares and no others, unless its
// schema says otherwise: an object left open lets a model add made-up properties without end
// (a real model writes "country", "time", "temperature", ... until the token budget runs out),
// so the call never closes. Objects that declare properties and say nothing of further ones are
// closed, at every level.
void close_declared_objects(RawJson& schema, int depth = 0) {
  if (depth > 64 || !schema.is_object()) return;
  if (schema.contains("properties") && schema["properties"].is_object()) {
    // Inserting into an ordered object moves its members: the key goes in before any is held.
    if (!schema.contains("additionalProperties")) schema["additionalProperties"] = false;
    for (auto& [_, child] : schema["properties"].items()) close_declared_objects(child, depth + 1);
  }
  if (auto items = schema.find("items"); items != schema.end()) close_declared_objects(*items, depth + 1);
  for (const char* list : {"anyOf", "oneOf", "allOf"})
    if (auto members = schema.find(list); members != schema.end() && members->is_array())
      for (auto& member : *members) close_declared_objects(member, depth + 1);
  for (const char* defs : {"$defs", "definitions"})
    if (auto table = schema.find(defs); table != schema.end() && table->is_object())
      for (auto& [_, child] : table->items()) close_declared_objects(child, depth + 1);
}

RawJson tool_schema(const engine::NormalizedTool& tool) {
  RawJson name = RawJson::object();
  name["type"] = "string";
  name["const"] = tool.name;
  RawJson properties = RawJson::object();
  properties["name"] = std::move(name);
  properties["arguments"] = tool.parameters.is_null() ? RawJson{{"type", "object"}} : tool.parameters;
  close_declared_objects(properties["arguments"]);
  RawJson schema = RawJson::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = RawJson::array({"name", "arguments"});
  schema["additionalProperties"] = false;
  return schema;
}

std::optional<uint32_t> parse_token_id(std::string_view key) {
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

std::string MessageContent::as_text() const {
  if (const std::string* text_form = text()) return *text_form;
  std::string out;
  for (const RawJson& part : *parts())
    if (const std::string* piece = part_text(part)) out += *piece;
  return out;
}

OwnedTplMessage OwnedTplMessage::from_request(const ChatMessage& message) {
  OwnedTplMessage out;
  out.role = message.role;
  if (message.content) out.content = message.content->as_text();
  out.tool_call_id = message.tool_call_id;
  out.name = message.name;
  if (message.tool_calls) {
    RawJson calls = RawJson::array();
    for (const auto& call : *message.tool_calls) calls.push_back(tool_call_object(call));
    out.tool_calls = std::move(calls);
  }
  return out;
}

ChatMessageTpl OwnedTplMessage::view() const {
  ChatMessageTpl tpl;
  tpl.role = role;
  tpl.content = content;
  tpl.tool_calls = tool_calls ? &*tool_calls : nullptr;
  if (tool_call_id) tpl.tool_call_id = *tool_call_id;
  if (name) tpl.name = *name;
  return tpl;
}

std::vector<ImageReference> extract_image_parts(std::span<const RawJson> parts) {
  std::vector<ImageReference> out;
  for (const RawJson& part : parts) {
    const std::string* reference = nullptr;
    if (has_type(part, "image_url")) {
      if (const RawJson* image = object_member(part, "image_url")) reference = string_member(*image, "url");
    } else if (has_type(part, "input_image")) {
      reference = string_member(part, "image_url");
    }
    if (reference != nullptr) out.push_back(ImageReference{*reference, starts_with_data_scheme(*reference)});
  }
  return out;
}

std::vector<std::string> extract_audio_parts(std::span<const RawJson> parts) {
  std::vector<std::string> out;
  for (const RawJson& part : parts)
    if (const std::string* data = audio_data(part)) out.push_back(*data);
  return out;
}

RequestMedia extract_request_media(std::span<const ChatMessage> messages) {
  RequestMedia media;
  for (const ChatMessage& message : messages) {
    if (message.role != "user" || !message.content || message.content->is_text()) continue;
    const auto& parts = *message.content->parts();
    for (auto& image : extract_image_parts(parts)) media.images.push_back(std::move(image));
    for (auto& clip : extract_audio_parts(parts)) media.audio.push_back(std::move(clip));
  }
  return media;
}

std::optional<RawJson> tool_choice_to_schema(const engine::NormalizedToolChoice& choice,
                                             std::span<const engine::NormalizedTool> tools) {
  using Kind = engine::NormalizedToolChoice::Kind;
  switch (choice.kind) {
    case Kind::Auto:
    case Kind::None: return std::nullopt;
    case Kind::Required: {
      if (tools.size() == 1) return tool_schema(tools.front());
      RawJson one_of = RawJson::array();
      for (const auto& tool : tools) one_of.push_back(tool_schema(tool));
      RawJson out = RawJson::object();
      out["oneOf"] = std::move(one_of);
      return out;
    }
    case Kind::Named:
      for (const auto& tool : tools)
        if (tool.name == choice.name) return tool_schema(tool);
      return std::nullopt;
  }
  return std::nullopt;
}

common::Result<LogitBias, std::string> parse_logit_bias(const std::optional<std::map<std::string, float>>& bias) {
  LogitBias out;
  if (!bias) return out;
  out.reserve(bias->size());
  for (const auto& [key, value] : *bias) {
    auto id = parse_token_id(key);
    if (!id) {
      return common::fail("logit_bias key " + common::json::debug_quoted(echoed(key)) + " is not a valid token id (u32)");
    }
    if (!std::isfinite(value))
      return common::fail("logit_bias[" + echoed(key) + "] = " + common::format_f32_plain(value) + " is not finite");
    out.emplace_back(*id, value);
  }
  return out;
}

std::optional<std::string> logit_bias_outside_vocabulary(const LogitBias& bias, const tokenizer::Tokenizer& tokenizer) {
  for (const auto& [id, value] : bias) {
    if (!tokenizer.id_to_token(id)) {
      return "logit_bias token id " + std::to_string(id) + " is not in the model's vocabulary";
    }
  }
  return std::nullopt;
}

}  // namespace tessel::server::openai
