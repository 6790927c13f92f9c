/*
 * Reshapes parts of a parsed chat request for later steps: messages take the template's form,
 * image and audio parts are lifted out of user messages, and logit bias keys become numeric token
 * ids. Only the logit bias can be refused here; tool arguments that do not parse become an empty
 * object, and image or audio parts without usable data are skipped.
 */
#include "tessel/server/openai/normalize.h"

#include <cmath>

#include "common/float_format.h"
#include "common/json_record.h"
#include "tessel/server/completion/content.h"
#include "tessel/server/http/errors.h"

namespace tessel::server::openai {

using namespace completion;
namespace {

// Past these ends a bias decides the token outright; further out it only overflows the logit.
constexpr float kMaxLogitBias = 100.0f;

// Arguments text as JSON (any value); {} when it does not parse.
RawJson parse_arguments(const std::string& text) {
  // A repeated key keeps its last value: {"a":1,"a":2} gives a = 2.
  auto parsed = common::json::parse_ordered(text, common::json::DuplicateKeys::KeepLast);
  if (!parsed.ok()) return RawJson::object();
  return std::move(parsed).value();
}

RawJson tool_call_object(const RequestToolCall& call) {
  RawJson function = RawJson::object();
  function["name"] = call.function.name;
  function["arguments"] = parse_arguments(call.function.arguments);
  RawJson out = RawJson::object();
  // A missing id is written as null and a missing type as "function", so the template finds both
  // members in every call.
  out["id"] = call.id ? RawJson(*call.id) : RawJson(nullptr);
  out["type"] = call.type ? *call.type : std::string("function");
  out["function"] = std::move(function);
  return out;
}

// Ignores ASCII case: "DATA:image/png" matches, while "data" without the colon is too short.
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

// Reads decimal digits after at most one plus sign: "+42" gives 42 and "007" gives 7, while "",
// "+", "-1" and "4294967296" give nothing.
std::optional<uint32_t> parse_token_id(std::string_view key) {
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so value is at most UINT32_MAX before the next step and times ten
    // plus nine cannot overflow 64 bits.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

OwnedTplMessage to_template_message(const ChatMessage& message) {
  OwnedTplMessage out;
  out.role = message.role;
  if (message.content) out.content = message.content->as_text();
  out.tool_call_id = message.tool_call_id;
  out.name = message.name;
  // An empty list becomes an empty array, while an absent one stays unset.
  if (message.tool_calls) {
    RawJson calls = RawJson::array();
    for (const auto& call : *message.tool_calls) calls.push_back(tool_call_object(call));
    out.tool_calls = std::move(calls);
  }
  return out;
}

std::vector<ImageReference> extract_image_parts(std::span<const RawJson> parts) {
  std::vector<ImageReference> out;
  for (const RawJson& part : parts) {
    const std::string* reference = nullptr;
    // Two part shapes are accepted: "image_url" nests the reference as an object's "url",
    // "input_image" holds it directly as a string.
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
    // The text test also guards the dereference of parts() below.
    if (message.role != "user" || !message.content || message.content->is_text()) continue;
    const auto& parts = *message.content->parts();
    for (auto& image : extract_image_parts(parts)) media.images.push_back(std::move(image));
    for (auto& clip : extract_audio_parts(parts)) media.audio.push_back(std::move(clip));
  }
  return media;
}

// Stops at the first bad entry. The map orders its keys as text, so "10" is looked at, and listed,
// before "9". An absent bias gives an empty list.
common::Result<LogitBias, std::string> parse_logit_bias(const std::optional<std::map<std::string, float>>& bias) {
  LogitBias out;
  if (!bias) return out;
  out.reserve(bias->size());
  for (const auto& [key, value] : *bias) {
    auto id = parse_token_id(key);
    if (!id) {
      return common::fail("logit_bias key " + common::json::debug_quoted(echoed(key)) + " is not a valid token id (u32)");
    }
    // Must precede the range test: NaN compares false with both bounds and would pass it.
    if (!std::isfinite(value))
      return common::fail("logit_bias[" + echoed(key) + "] = " + common::format_f32_plain(value) + " is not finite");
    if (value < -kMaxLogitBias || value > kMaxLogitBias) {
      return common::fail("logit_bias[" + echoed(key) + "] = " + common::format_f32(value) +
                          " is outside [-100, 100]");
    }
    out.emplace_back(*id, value);
  }
  return out;
}

}  // namespace tessel::server::openai
