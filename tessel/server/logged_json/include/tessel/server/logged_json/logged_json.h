#pragma once
// The body extractor of the JSON endpoints: turns a request body into the endpoint's record,
// or into the plain-text rejection the client receives. A rejected body that was declared as
// JSON is logged: the route, the error and the body's length as a warning, and the start of
// the body (which holds the user's text) only at debug level.

#include <optional>
#include <string>
#include <string_view>

#include "common/http/server.h"
#include "common/json_strict.h"
#include "common/result.h"
#include "tessel/server/http/body.h"

namespace tessel::server {

// What the extractor reads of a request, its body complete.
struct JsonRequest {
  std::string_view path;                         // without the query
  std::optional<std::string_view> content_type;  // the first Content-Type header
  std::string_view body;
};

// The answer to a body that did not become a record: 415, 400 or 422 with a plain-text body.
struct JsonRejection {
  int status = 400;
  std::string text;
  static constexpr std::string_view kContentType = "text/plain; charset=utf-8";
};

inline constexpr size_t kLoggedBodyBytes = 2048;

// The extractor's own test: the value (before any ";", trimmed) is exactly "application/json",
// or starts with "application/" and ends with "+json"; case-sensitive, header text only.
bool is_json_content_type(std::optional<std::string_view> content_type);
// The broader media-type test a request must pass at all: type "application" with subtype
// "json" or suffix "+json", letters in any case.
bool is_json_media_type(std::optional<std::string_view> content_type);

// The 415 when neither test passes.
std::optional<JsonRejection> check_json_content_type(const JsonRequest& request);
// The rejection of a body that failed to read as the record: 400 for bad JSON, 422 for JSON of
// the wrong shape, the text "{path}: {message} at line {line} column {column}". Logged when the
// extractor's own content-type test passed.
JsonRejection reject_json_body(const JsonRequest& request, const common::json::JsonError& error);

// What the extractor reads of an HTTP request.
JsonRequest json_request_of(const common::http::Request& request);
// The rejection as the HTTP answer: its status, plain text.
common::http::Response to_response(const JsonRejection& rejection);

template <class T>
struct LoggedJson {
  T value;

  using Parse = common::json::JsonResult<T> (*)(std::string_view);

  static common::Result<LoggedJson, JsonRejection> from_request(const JsonRequest& request, Parse parse) {
    if (auto refused = check_json_content_type(request)) return common::fail(std::move(*refused));
    auto parsed = parse(request.body);
    if (!parsed.ok()) return common::fail(reject_json_body(request, parsed.error()));
    return LoggedJson{std::move(parsed).value()};
  }

  // As above, after the content type: a body that could not be read whole (past the server's
  // limit, or broken off) gets the body reader's 413 or 400.
  static common::Result<LoggedJson, common::http::Response> from_request(const common::http::Request& request,
                                                                         Parse parse) {
    auto json = json_request_of(request);
    if (auto refused = check_json_content_type(json)) return common::fail(to_response(*refused));
    if (auto refused = body_rejection(request)) return common::fail(std::move(*refused));
    auto extracted = from_request(json, parse);
    if (!extracted.ok()) return common::fail(to_response(extracted.error()));
    return std::move(extracted).value();
  }
};

}  // namespace tessel::server
