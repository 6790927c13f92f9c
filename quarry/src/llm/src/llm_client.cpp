/*
 * Sends a structured chat request to a language model server and turns the text of the reply into
 * JSON. A client comes from from_config, which refuses a forbidden endpoint before anything is
 * sent. chat_json then builds the body with request_body and hands it to post_completions, which
 * checks the HTTP status and takes out the message text; parse_json_content looks for the JSON in
 * it. If none is found, the same body goes out once more with a repair prompt. Failures come back
 * as Result errors, and requests change nothing in the client.
 */
#include "quarry/llm/llm_client.h"

#include "common/log.h"
#include "quarry/core/text.h"
#include "quarry/embed/embedder.h"
#include "quarry/http/http_client.h"

namespace quarry {
namespace {

constexpr size_t kErrorBodyChars = 400;
constexpr size_t kQuotedReplyChars = 200;

std::string dump(const nlohmann::json& value) {
  // Text that is not UTF-8 must not make the request fail; it is sent with U+FFFD in its place.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<nlohmann::json> parse_whole(std::string_view text) {
  // The last argument turns exceptions off: bad text gives a discarded value, which becomes
  // nullopt. The word null is valid JSON and comes back as a value.
  auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

nlohmann::json part_json(const Part& part) {
  return std::visit(
      [](const auto& p) -> nlohmann::json {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, TextPart>) {
          return {{"type", "text"}, {"text", p.text}};
        } else {
          // A third kind of part would stop the build here instead of being sent as an image.
          static_assert(std::is_same_v<T, PngBase64Part>);
          return {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + p.base64}}}};
        }
      },
      part);
}

// A successful reply's first message content, or why there is none.
Result<std::string> content_of(const std::string& body, uint32_t max_tokens) {
  nlohmann::json reply;
  // Unlike parse_whole, this parse throws, so that the parser's own message can go into the error.
  try {
    reply = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return common::fail(Error(e.what()).context("chat endpoint returned non-JSON"));
  }
  // A reply that is not an object gives end() as well, so the test below covers both cases and
  // find is never called on another type.
  const auto choices = reply.is_object() ? reply.find("choices") : reply.end();
  if (choices == reply.end() || !choices->is_array() || choices->empty())
    return common::fail(Error("chat endpoint returned no choices"));
  const nlohmann::json& first = choices->front();
  // Stays "?" when the server names no reason, so the error text can always be put together.
  std::string finish_reason = "?";
  if (first.is_object()) {
    if (auto reason = first.find("finish_reason"); reason != first.end() && reason->is_string())
      finish_reason = reason->get<std::string>();
    if (auto message = first.find("message"); message != first.end() && message->is_object()) {
      if (auto content = message->find("content"); content != message->end() && content->is_string()) {
        const auto& text = content->get_ref<const std::string&>();
        // White space alone counts as empty, but text that has some content is returned untrimmed.
        // Null or missing content also ends in the error below.
        if (!text::trim(text).empty()) return text;
      }
    }
  }
  return common::fail(Error("chat endpoint returned empty content (finish_reason: " + finish_reason +
                            ") — a reasoning model may have exhausted max_tokens while thinking ([llm] max_tokens = " +
                            std::to_string(max_tokens) + ")"));
}

// A refusal that speaks of tokens or the context is most likely about max_tokens: a server with
// a lower cap refuses every request, and one with a small context cannot fit the answer.
bool refusal_about_tokens(long status, std::string_view body) {
  // Only 4xx answers are looked at; a 5xx is a failure of the server, not a refusal of the
  // request.
  if (status < 400 || status >= 500) return false;
  // Lower-casing lets "Context length" match too. Only the first 2000 characters are searched, and
  // the result merely adds a hint to the error.
  const std::string lower = text::to_lower(text::prefix_chars(body, 2000));
  return lower.find("token") != std::string::npos || lower.find("context") != std::string::npos;
}

}  // namespace

Result<LlmClient> LlmClient::from_config(const Config& config, const LlmLimits& limits) {
  LlmClient client;
  // All trailing slashes go, since the request paths are joined with a slash of their own: a base
  // ending in "/v1//" ends in "/v1".
  client.base_url_ = config.llm.base_url;
  while (!client.base_url_.empty() && client.base_url_.back() == '/') client.base_url_.pop_back();
  if (!is_loopback_url(client.base_url_) && !config.privacy.allow_remote_endpoints) {
    return common::fail(Error("llm.base_url " + client.base_url_ +
                              " is not a loopback address; sending document content there requires "
                              "privacy.allow_remote_endpoints = true"));
  }
  client.model_ = config.llm.model;
  client.vision_model_ = config.llm.vision_model;
  client.api_key_ = config.llm.api_key;
  // A configured 0 becomes 1, so the server is never asked for an answer of no tokens.
  client.max_tokens_ = std::max<uint32_t>(config.llm.max_tokens, 1);
  client.limits_ = limits;
  return client;
}

nlohmann::json LlmClient::request_body(std::string_view system, const std::vector<Part>& parts,
                                       std::string_view schema_name, const nlohmann::json& schema) const {
  nlohmann::json content = nlohmann::json::array();
  bool has_image = false;
  for (const auto& part : parts) {
    content.push_back(part_json(part));
    has_image = has_image || std::holds_alternative<PngBase64Part>(part);
  }
  // The messages must stay an array under this key, because chat_json appends the repair prompt to
  // it.
  nlohmann::json body = {
      {"messages", {{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", content}}}},
      {"response_format",
       {{"type", "json_schema"}, {"json_schema", {{"name", schema_name}, {"strict", true}, {"schema", schema}}}}},
      {"max_tokens", max_tokens_},
      {"temperature", kLlmTemperature},
  };
  // A single image anywhere in the parts selects the vision model. If that is not set, the
  // ordinary model is used; if the chosen name is empty, the field is left out of the body.
  const std::string& model = has_image && !vision_model_.empty() ? vision_model_ : model_;
  if (!model.empty()) body["model"] = model;
  return body;
}

Result<std::string> LlmClient::post_completions(const nlohmann::json& body) const {
  std::vector<http::Header> headers;
  if (api_key_) headers.push_back({"Authorization", "Bearer " + *api_key_});
  http::RequestOptions options;
  options.connect_timeout = limits_.connect;
  options.total_timeout = limits_.total;
  options.direct = is_loopback_url(base_url_);
  options.max_body_bytes = limits_.max_reply_bytes;
  options.interrupted = limits_.interrupted;
  // Used for transport errors and HTTP errors alike, so both name the endpoint.
  const std::string failed = "chat request to " + base_url_ + " failed";
  auto response = with_context(http::post_json(base_url_ + "/chat/completions", dump(body), headers, options), failed);
  if (!response.ok()) return common::fail(std::move(response).error());
  // Redirects are never followed, so a 3xx is as much a failure as a 4xx or 5xx.
  if (response->status < 200 || response->status >= 300) {
    // At most 400 characters of the body are quoted, so a long error page does not fill the log.
    Error error("HTTP " + std::to_string(response->status) + ": " +
                std::string(text::prefix_chars(response->body, kErrorBodyChars)));
    if (refusal_about_tokens(response->status, response->body)) {
      error = std::move(error).context("the server refused max_tokens " + std::to_string(max_tokens_) +
                                       " or the prompt; lower [llm] max_tokens in config.toml, or give the server a "
                                       "larger context");
    }
    return common::fail(std::move(error).context(failed));
  }
  return content_of(response->body, max_tokens_);
}

Result<void> LlmClient::reach() const {
  http::RequestOptions options;
  // Connecting may not take longer than the whole probe: with the default limits, 10 s is cut to 5
  // s.
  options.connect_timeout = std::min(limits_.connect, limits_.probe);
  options.total_timeout = limits_.probe;
  options.direct = is_loopback_url(base_url_);
  options.max_body_bytes = size_t{1} << 20;
  options.interrupted = limits_.interrupted;
  std::vector<http::Header> headers;
  if (api_key_) headers.push_back({"Authorization", "Bearer " + *api_key_});
  auto answered = http::get(base_url_ + "/models", headers, options);
  if (!answered.ok()) return common::fail(std::move(answered).error());
  return {};
}

Result<nlohmann::json> LlmClient::chat_json(std::string_view system, const std::vector<Part>& parts,
                                            std::string_view schema_name, const nlohmann::json& schema) const {
  nlohmann::json body = request_body(system, parts, schema_name, schema);
  // A failed request or an empty answer returns here at once. The repair below is only for text
  // that arrived but held no JSON.
  const std::string first = TRY(post_completions(body));
  auto parsed = parse_json_content(first);
  if (parsed.ok()) return parsed;
  if (common::log_enabled(common::LogLevel::Debug)) {
    common::log(common::LogLevel::Debug, "quarry::llm",
                "unparsable LLM content, retrying once: " + parsed.error().display());
  }
  // The schema, the model and the earlier messages stay as they were; the prompt becomes the third
  // message.
  body["messages"].push_back({{"role", "user"}, {"content", kRepairPrompt}});
  const std::string second = TRY(post_completions(body));
  // The second result is final, whether it parses or not.
  return parse_json_content(second);
}

Result<nlohmann::json> parse_json_content(std::string_view content) {
  const std::string_view trimmed = text::trim(content);
  // Takes any JSON value, so an array or a bare number passes here; the last attempt below can
  // only yield an object.
  if (auto whole = parse_whole(trimmed)) return *whole;

  std::string_view fenced = trimmed;
  // The longer mark is tested first, because the plain fence would match it too and leave "json"
  // in front of the value.
  size_t opening = fenced.starts_with("```json") ? 7 : fenced.starts_with("```") ? 3 : 0;
  if (opening != 0) {
    fenced.remove_prefix(opening);
    // The closing fence must end the text. If words follow it, this step is passed over and the
    // search for braces takes its turn.
    if (fenced.ends_with("```")) {
      fenced.remove_suffix(3);
      if (auto inner = parse_whole(text::trim(fenced))) return *inner;
    }
  }

  // Searches the whole trimmed text again, not the part inside the fence. For example, Result:
  // {"a":1} done. gives {"a":1}.
  const size_t open = trimmed.find('{');
  const size_t close = trimmed.rfind('}');
  // With a closing brace before the first opening one, as in "} {", the length would wrap around;
  // the comparison rules that out.
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    if (auto object = parse_whole(trimmed.substr(open, close - open + 1))) return *object;
  }
  return common::fail(
      Error("model did not return valid JSON: " + std::string(text::prefix_chars(trimmed, kQuotedReplyChars))));
}

}  // namespace quarry
