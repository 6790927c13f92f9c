/*
 * Decides whether a request body counts as JSON, and turns a failed parse into a status, a client
 * text and log events. Two content-type tests share one step that cuts off parameters and blanks:
 * a strict, case-sensitive one and a wider one that follows media-type syntax. Passing either lets
 * the body be parsed, but only the strict one lets a rejection be logged.
 */
#include "common/trim.h"
#include "tessel/server/logged_json/logged_json.h"

#include "common/log.h"
#include "common/utf8.h"

namespace tessel::server {
namespace {

constexpr const char* kTarget = "tessel_server::logged_json";

// Accepts tabs and the bytes 32 to 126. DEL (127) and bytes from 128 up make the whole value
// unusable, so it passes neither content-type test.
bool is_header_text(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 32 || u > 126)) return false;
  }
  return true;
}

// The media type before any parameters, trimmed; none for a value that is not header text.
std::optional<std::string_view> essence(std::optional<std::string_view> content_type) {
  if (!content_type || !is_header_text(*content_type)) return std::nullopt;
  std::string_view value = *content_type;
  // Without a ";" find gives npos and substr keeps the whole value. " application/json ; q=1"
  // becomes "application/json". The result is a view into the header's own text.
  return common::trim(value.substr(0, value.find(';')), common::kSpacesAndTabs);
}

// A token character of a media type (RFC 9110).
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  // This makes "application/" fail the wider test, as its subtype is empty.
  if (text.empty()) return false;
  for (char c : text)
    if (!is_token_char(c)) return false;
  return true;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string route_of(std::string_view path) { return path.empty() ? "/" : std::string(path); }

}  // namespace

bool is_json_content_type(std::optional<std::string_view> content_type) {
  auto type = essence(content_type);
  if (!type) return false;
  return *type == "application/json" || (type->starts_with("application/") && type->ends_with("+json"));
}

bool is_json_media_type(std::optional<std::string_view> content_type) {
  auto type = essence(content_type);
  if (!type) return false;
  size_t slash = type->find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view main = type->substr(0, slash);
  std::string_view sub = type->substr(slash + 1);
  if (!is_token(main) || !is_token(sub)) return false;
  if (!equals_ignoring_case(main, "application")) return false;
  if (equals_ignoring_case(sub, "json")) return true;
  // Only the part after the last plus is the suffix, so "application/a+b+json" passes and
  // "application/json+xml" does not.
  size_t plus = sub.rfind('+');
  return plus != std::string_view::npos && equals_ignoring_case(sub.substr(plus + 1), "json");
}

std::optional<JsonRejection> check_json_content_type(const JsonRequest& request) {
  // Neither test contains the other: "Application/JSON" passes only the wider one, while
  // "application/a b+json" passes only the strict one, because a space is not a token character.
  if (is_json_content_type(request.content_type) || is_json_media_type(request.content_type)) return std::nullopt;
  return JsonRejection{415, "Expected request with `Content-Type: application/json`"};
}

// The result holds views into the request, which must therefore outlive it. A missing header
// leaves content_type empty, which ends in a 415.
JsonRequest json_request_of(const common::http::Request& request) {
  JsonRequest out;
  out.path = request.path;
  if (const std::string* type = request.header("Content-Type")) out.content_type = *type;
  out.body = request.body;
  return out;
}

common::http::Response to_response(const JsonRejection& rejection) {
  common::http::Response response;
  response.status = rejection.status;
  response.content_type = JsonRejection::kContentType;
  response.body = rejection.text;
  return response;
}

JsonRejection reject_json_body(const JsonRequest& request, const common::json::JsonError& error) {
  JsonRejection rejection;
  if (error.is_syntax()) {
    rejection = {400, "Failed to parse the request body as JSON: " + error.text_with_path()};
  } else {
    rejection = {422, "Failed to deserialize the JSON body into the target type: " + error.text_with_path()};
  }
  // A body sent as "Application/JSON" still gets its 400 or 422, but leaves no trace in the log.
  if (!is_json_content_type(request.content_type)) return rejection;

  const std::string route = route_of(request.path);
  common::log(common::LogLevel::Warn, kTarget, "JSON deserialisation rejected",
              {{"route", route}, {"error", rejection.text}, {"body_bytes", std::to_string(request.body.size())}});
  // The body is the user's prompt: it goes to the log only when debugging was asked for.
  if (common::min_log_level() <= common::LogLevel::Debug) {
    // The cut counts bytes and may split a character, so the snippet goes through utf8_lossy to
    // remain valid UTF-8. A shorter body is taken whole.
    std::string_view head = request.body.substr(0, kLoggedBodyBytes);
    common::log(common::LogLevel::Debug, kTarget, "JSON deserialisation rejected body",
                {{"route", route}, {"body_snippet", common::utf8_lossy(head)}});
  }
  return rejection;
}

}  // namespace tessel::server
