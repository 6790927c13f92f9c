/*
 * Turns the outcome of reading a request body into a ready plain-text refusal, or into nothing
 * when the handler may go on.
 */
#include "tessel/server/http/body.h"

namespace tessel::server {
namespace {

HttpResponse plain_text(int status, std::string text) {
  HttpResponse res;
  res.status = status;
  res.content_type = "text/plain; charset=utf-8";
  res.body = std::move(text);
  return res;
}

}  // namespace

std::optional<HttpResponse> body_rejection(const HttpRequest& request) {
  switch (request.body_status) {
    case common::http::BodyStatus::Complete: return std::nullopt;
    case common::http::BodyStatus::Truncated:
    case common::http::BodyStatus::TooLarge:
      return plain_text(413, "Failed to buffer the request body: length limit exceeded");
    case common::http::BodyStatus::Failed:
      return plain_text(400, "Failed to buffer the request body: error reading a body from connection");
  }
  // Reached only by a status outside the listed enumerators, which then counts as a body read
  // whole.
  return std::nullopt;
}

}  // namespace tessel::server
