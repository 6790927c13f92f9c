#pragma once
// The plainer forms the prompt pipeline takes from a chat request: messages for the chat
// template, image and audio references from content parts, and logit-bias pairs. Pure
// conversions that never refuse a request, except for a bad logit-bias entry.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "tessel/server/chat_template/chat_template.h"
#include "tessel/server/engine/types.h"
#include "tessel/tokenizer/tokenizer.h"
#include "tessel/server/completion/prompt_pipeline.h"
#include "tessel/server/completion/sampling.h"
#include "tessel/server/openai/request.h"

namespace tessel::server::openai {

using completion::OwnedTplMessage;

// The message as the chat template receives it: content flattened to text, each tool call as
// one {"id","type","function":{"name","arguments"}} object, "arguments" parsed from its text
// ({} when that is not JSON).
OwnedTplMessage to_template_message(const ChatMessage& message);

// An image reference as the client wrote it. Only inline data URIs carry the image itself;
// any other text (a URL, a path) names something the server must not fetch or open on a
// client's word, so the engine decides what to do with it.
struct ImageReference {
  std::string text;
  bool data_uri = false;
};

// "image_url" parts give their "image_url" object's string "url"; "input_image" parts their
// string "image_url". Other parts, and members missing or of another type, give nothing.
std::vector<ImageReference> extract_image_parts(std::span<const RawJson> parts);
// "input_audio" parts give the string "data" of their "input_audio" object (base64, not decoded).
std::vector<std::string> extract_audio_parts(std::span<const RawJson> parts);

// The images and audio clips of a whole request: those of the content parts of every "user"
// message, in message order; other roles contribute none.
struct RequestMedia {
  std::vector<ImageReference> images;
  std::vector<std::string> audio;
};
RequestMedia extract_request_media(std::span<const ChatMessage> messages);

using completion::LogitBias;

// Token id and bias per entry, in the map's order. Fails with the first entry whose key is not
// a u32 in decimal (an optional "+", digits) or whose bias is not finite or outside [-100, 100].
common::Result<LogitBias, std::string> parse_logit_bias(const std::optional<std::map<std::string, float>>& bias);

}  // namespace tessel::server::openai
