/*
 * Sends one chat completion request and streams its answer to the caller's handler, or reports why
 * it failed. The response status picks where body bytes go: a 2xx body feeds the CompletionReader,
 * any other is collected as lines for the error text. When the transfer is over, streamChat weighs
 * the status, the line cap and the transport result in that order, and only then lets the reader
 * finish. The health probe shares the URL building but neither the activity bracket nor the
 * reader.
 */
#include "halyard/agent/inference_client/inference_client.h"

#include "completion_reader.h"
#include "halyard/base/foundation/log.h"
#include "common/http/client.h"
#include "halyard/base/text/graphemes.h"

namespace halyard {

using nlohmann::json;

namespace {

constexpr size_t kErrorLines = 41;
constexpr size_t kErrorDetailCharacters = 200;

// One begin() now and exactly one end() whichever way the request ends.
class ActivityBracket {
 public:
  // The destructor makes the matching end() call, so early returns and exceptions are covered too;
  // copying is deleted because a copy would call end() a second time.
  explicit ActivityBracket(ModelRequestActivity& activity) : activity_(activity) { activity_.begin(); }
  ~ActivityBracket() { activity_.end(); }
  ActivityBracket(const ActivityBracket&) = delete;
  ActivityBracket& operator=(const ActivityBracket&) = delete;

 private:
  ModelRequestActivity& activity_;
};

// Collects an error answer's body as lines, up to the first 41 and the byte cap.
class ErrorBodyLines {
 public:
  // False once enough has been read.
  bool feed(std::string_view bytes) {
    for (char c : bytes) {
      // Tested for each byte, so collecting stops in the middle of a piece as soon as a limit is
      // reached.
      if (full()) return false;
      // CR LF counts as one line end: "a\r\nb" gives "a" and "b", while "a\n\nb" gives "a", an
      // empty line and "b".
      if (afterCarriageReturn_ && c == '\n') {
        afterCarriageReturn_ = false;
        continue;
      }
      afterCarriageReturn_ = c == '\r';
      if (c == '\r' || c == '\n') {
        lines_.push_back(std::move(current_));
        current_.clear();
        continue;
      }
      current_.push_back(c);
      ++bytes_;
    }
    return !full();
  }
  std::vector<std::string> take() {
    // A last line without a line end still counts, as long as there is room for it.
    if (!current_.empty() && lines_.size() < kErrorLines) lines_.push_back(std::move(current_));
    return std::move(lines_);
  }

 private:
  bool full() const { return lines_.size() >= kErrorLines || bytes_ >= InferenceClient::kMaxLineBytes; }

  std::vector<std::string> lines_;
  std::string current_;
  size_t bytes_ = 0;
  bool afterCarriageReturn_ = false;
};

// What the chat shows when the model's server gave no usable answer: a sentence naming the
// remedy, not the HTTP library's text, which goes to the log.
CallError transportFailure(const common::http_client::Error& error) {
  using Kind = common::http_client::Error::Kind;
  // Cancellation is the caller's own doing, so it is passed on unchanged, neither logged nor given
  // a remedy.
  if (error.kind == Kind::cancelled) return CallError::fromHttp(error);
  logError(LogCategory::general, "inference request failed: " + error.message);
  std::string text;
  // There is no default case: a Kind added without a case here would leave the text empty. The
  // cancelled case has already returned above.
  switch (error.kind) {
    case Kind::cannotConnect:
    case Kind::cannotFindHost:
      text = "The assistant's model isn't answering — it may still be starting, or it stopped. Try again in a moment.";
      break;
    case Kind::timedOut:
      text = "The assistant's model took too long to answer. Try again.";
      break;
    case Kind::cancelled:
    case Kind::invalidURL:
    case Kind::tooManyRedirects:
    case Kind::redirectRefused:
    case Kind::bodyTooLarge:
    case Kind::other:
      text = "The connection to the assistant's model broke off before the answer was complete. Try again.";
      break;
  }
  return CallError(CallError::Kind::transport, std::move(text));
}

}  // namespace

AgentResult<InferenceClient> InferenceClient::make(const AppConfig& config, ModelRequestActivity& activity) {
  return make(config.inferenceURL, config.model, activity);
}

AgentResult<InferenceClient> InferenceClient::make(std::string inferenceURL, std::string model,
                                                   ModelRequestActivity& activity) {
  // Only the form of the URL is checked; the server is not contacted, so a client can be made
  // before the server is up.
  if (!common::http_client::is_http_url(inferenceURL)) return common::fail(AgentError::config("bad inference url: " + inferenceURL));
  return InferenceClient(std::move(inferenceURL), std::move(model), activity);
}

std::string InferenceClient::endpoint(std::string_view component) const {
  std::string url = base_;
  // A base ending in "/v1" and one ending in "/v1/" both lead to "/v1/models".
  if (!url.ends_with('/')) url.push_back('/');
  return url.append(component);
}

bool InferenceClient::isHealthy(const common::CancelFlag* cancel) const {
  common::http_client::Request request;
  request.url = endpoint("models");
  request.total_timeout = kHealthTimeout;
  request.connect_timeout = kHealthTimeout;
  request.max_body_bytes = kMaxLineBytes;
  auto answer = common::http_client::send(request, cancel);
  // Stricter than streamChat's 200-299: a 204 counts as unhealthy, as does a transport failure or
  // a cancelled probe.
  return answer.ok() && answer->status() == 200;
}

json InferenceClient::requestBody(const std::vector<json>& messages, const std::vector<json>& tools,
                                  int maxTokens, std::optional<bool> thinking, Priority priority) const {
  json body = {
      {"model", model_},
      {"messages", messages},
      {"stream", true},
      {"max_tokens", maxTokens},
  };
  // The optional members are left out altogether when unset, so an absent enable_thinking leaves
  // the choice to the server instead of sending false.
  if (thinking) body["enable_thinking"] = *thinking;
  if (!tools.empty()) body["tools"] = tools;
  if (priority == Priority::turn) body["service_tier"] = "priority";
  return body;
}

std::optional<std::string> InferenceClient::errorDetail(const std::vector<std::string>& lines) {
  std::string text;
  // Joined without separators, which still parses for JSON spread over several lines, since line
  // breaks between its tokens carry no meaning.
  for (size_t i = 0; i < lines.size() && i < kErrorLines; ++i) text += lines[i];
  const json parsed = json::parse(text, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    const auto error = parsed.find("error");
    // Without an "error" object the members are looked up at the top level.
    // {"error":{"code":"busy","message":"try later"}} gives "busy — try later"; a code that is a
    // number is skipped, leaving the message alone.
    const json& source = error != parsed.end() && error->is_object() ? *error : parsed;
    std::string detail;
    for (const char* member : {"code", "message"}) {
      const auto found = source.find(member);
      if (found == source.end() || !found->is_string()) continue;
      if (!detail.empty()) detail += " \xE2\x80\x94 ";
      detail += found->get<std::string>();
    }
    return detail;
  }
  if (text.empty()) return std::nullopt;
  return std::string(graphemePrefix(text, kErrorDetailCharacters));
}

CallResult<void> InferenceClient::streamChat(const std::vector<json>& messages, const std::vector<json>& tools,
                                             int maxTokens, const ChunkHandler& onChunk,
                                             const common::CancelFlag* cancel, std::optional<bool> thinking,
                                             Priority priority) const {
  common::http_client::Request request;
  request.method = "POST";
  request.url = endpoint("chat/completions");
  request.headers = {{"Content-Type", "application/json"}};
  // The limit is on silence, not on the whole transfer, so a long answer may keep streaming past
  // 600 s while bytes keep coming.
  request.idle_timeout = kSilenceLimit;
  try {
    // dump throws when a string is not valid UTF-8. The request is then never sent, and since the
    // bracket comes later, no activity is begun.
    request.body = requestBody(messages, tools, maxTokens, thinking, priority).dump();
  } catch (const json::exception& e) {
    return common::fail(CallError(CallError::Kind::malformed, e.what()));
  }

  const ActivityBracket bracket(*activity_);
  // Zero means that no response head has arrived, which the check after the transfer leaves to the
  // transport error.
  long status = 0;
  CompletionReader reader(onChunk, kMaxLineBytes);
  ErrorBodyLines errorBody;
  request.on_head = [&status](const common::http_client::ResponseHead& head) { status = head.status; };
  request.on_body = [&](std::string_view bytes) {
    if (status < 200 || status > 299) return errorBody.feed(bytes);
    return reader.feed(bytes);
  };

  auto sent = common::http_client::send(request, cancel);
  // Looked at before the transport result: errorBody may have stopped the transfer itself, and the
  // status says more than the broken transfer. An error status therefore also wins over a
  // cancellation that arrives while its body is being read.
  if (status != 0 && (status < 200 || status > 299)) {
    std::string text = "inference HTTP " + std::to_string(status);
    if (auto detail = errorDetail(errorBody.take())) text += ": " + *detail;
    return common::fail(CallError(AgentError::service(std::move(text))));
  }
  if (reader.lineTooLong()) return common::fail(CallError(AgentError::service("inference stream line longer than 16 MiB")));
  // Stopping the transfer at the end of the stream is how reading ends early, not a failure.
  if (!sent.ok() && !reader.ended()) return common::fail(transportFailure(sent.error()));
  // A server that closes the connection without "[DONE]" or a finish reason gets its end delivered
  // here; after an end already delivered this does nothing.
  reader.finish();
  return {};
}

}  // namespace halyard
