#pragma once
// quarry's one client of a language model: OpenAI-compatible chat completions that must answer
// with one JSON object matching a schema the caller gives. Used by enrichment and research
// answers; synchronous, no streaming, no tools, no state between calls.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarry/config/config.h"
#include "quarry/core/error.h"

namespace quarry {

// One piece of the user message, in the caller's order.
struct TextPart {
  std::string text;
};
// Standard base64 of a PNG image, without a "data:" prefix.
struct PngBase64Part {
  std::string base64;
};
using Part = std::variant<TextPart, PngBase64Part>;

// How long one request may take and how much it may bring back. A reply is bounded by
// max_tokens as well, but a server that ignores it must not fill memory.
struct LlmLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{600'000};
  size_t max_reply_bytes = size_t{8} << 20;
  // How long reach() waits for any answer at all.
  std::chrono::milliseconds probe{5'000};
  // Asked while a request runs; true ends it with http::kInterrupted (the watch has new files
  // to index, which must not wait for the model).
  std::function<bool()> interrupted;
};
inline constexpr double kLlmTemperature = 0.1;
inline constexpr std::string_view kRepairPrompt =
    "Your previous answer was not valid JSON. Respond with ONLY a JSON object matching the schema.";

class LlmClient {
 public:
  // From the [llm] section. An endpoint that is not loopback is refused unless
  // privacy.allow_remote_endpoints is true; nothing is sent then.
  static Result<LlmClient> from_config(const Config& config, const LlmLimits& limits = {});

  // One structured request; when its content holds no JSON, one repair request, never more.
  // The value is whatever JSON the model wrote; the caller checks its fields.
  Result<nlohmann::json> chat_json(std::string_view system, const std::vector<Part>& parts,
                                   std::string_view schema_name, const nlohmann::json& schema) const;

  // The request body chat_json sends first.
  nlohmann::json request_body(std::string_view system, const std::vector<Part>& parts, std::string_view schema_name,
                              const nlohmann::json& schema) const;

  // One POST to {base_url}/chat/completions; the first choice's message content.
  Result<std::string> post_completions(const nlohmann::json& body) const;

  // Whether a server answers at the endpoint within limits.probe: one GET of {base_url}/models,
  // any HTTP status counting as an answer. A server that accepts connections and never answers
  // fails here in seconds, where a chat request would wait for its whole time-out.
  Result<void> reach() const;

  const std::string& base_url() const { return base_url_; }
  const std::string& model() const { return model_; }
  const std::string& vision_model() const { return vision_model_; }
  uint32_t max_tokens() const { return max_tokens_; }

 private:
  LlmClient() = default;

  std::string base_url_;  // without trailing "/"
  std::string model_;
  std::string vision_model_;
  std::optional<std::string> api_key_;
  uint32_t max_tokens_ = 0;
  LlmLimits limits_;
};

// One JSON value from a model reply: the whole trimmed text, else the inside of a code fence,
// else the slice from the first "{" to the last "}".
Result<nlohmann::json> parse_json_content(std::string_view content);

}  // namespace quarry
