#pragma once
// Size limits a request is measured against before any model work, so that one request cannot
// make the server allocate or tokenize without bound; the server's cap on max_tokens; and the
// request id.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/http/server.h"
#include "common/result.h"

namespace tessel::server {

enum class BoundUnit { Items, Bytes, Tokens };

// One exceeded limit; answered with HTTP 413 and body().
struct BoundError {
  std::string_view field;  // "messages", "tools", "tool_calls", "content_parts", "images", "input_audio",
                           // "total_input_tokens_estimate"
  size_t got = 0;
  size_t max = 0;
  BoundUnit unit = BoundUnit::Items;

  static constexpr int kStatus = 413;
  // "input too large: field `{}` has {} items, max is {}" (bytes, or no unit word for tokens).
  std::string message() const;
  // {"error":{"code":"input_too_large","message":...,"field":...,"max":...}}
  std::string body() const;
  // The 413 answer with that body as JSON.
  common::http::Response response() const;
};

using BoundResult = common::Result<void, BoundError>;

// Limits are inclusive: a value equal to the limit passes.
inline constexpr size_t kMaxMessages = 4096;
inline constexpr size_t kMaxTools = 128;
inline constexpr size_t kMaxToolCallsPerMessage = 256;
inline constexpr size_t kMaxContentPartsPerMessage = 1024;
inline constexpr size_t kMaxInputAudioBytes = 16u << 20;
inline constexpr size_t kMaxInputTokensEstimate = 1u << 20;
// Every picture is decoded, resized and encoded before the first token: a few hundred soft
// tokens and megabytes of pixels each, so a request carries a bounded number of them.
inline constexpr size_t kMaxImagesPerRequest = 64;

// Each check logs an error event naming the field and the index where one is given.
BoundResult check_messages(size_t count);
BoundResult check_tools(size_t count);
BoundResult check_tool_calls(size_t count, size_t msg_idx);
BoundResult check_content_parts(size_t count, size_t msg_idx);
// The pictures of the whole request, over all its messages.
BoundResult check_images(size_t count);
// `base64_length`: the length of the part's base64 text; its decoded size is estimated as 3/4.
BoundResult check_input_audio_bytes(size_t base64_length, size_t part_idx);
// `total_text_bytes`: the request's text bytes; the token estimate is a third of them.
BoundResult check_total_input_tokens_estimate(size_t total_text_bytes);

// The requested number of tokens, or the refusal's message ("max_tokens {} exceeds server cap
// {}"), answered with HTTP 400 as an invalid request. Never clamps.
common::Result<uint32_t, std::string> enforce_max_tokens_cap(uint32_t requested, uint32_t cap);

// The client's "x-request-id" when it is header text (TAB or bytes 32..126) that is not blank:
// its first 128 characters other than TAB, trimmed. Otherwise "req-" and a new random UUID's
// 32 hexadecimal digits.
std::string resolve_request_id(std::optional<std::string_view> header);

}  // namespace tessel::server
