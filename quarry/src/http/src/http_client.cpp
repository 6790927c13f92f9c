/*
 * Carries out quarry's HTTP calls by building a request for common's client, sending it and
 * rewording its failures. Both post_json and get go through perform, which adds the caller's
 * headers and converts the answer; connect_only shares the request setup and the error texts but
 * has no answer to convert.
 */
#include "quarry/http/http_client.h"

#include "common/http/client.h"

namespace quarry::http {
namespace {

// Whole seconds are shown as such and anything else in milliseconds: 300000 gives "300 s", 1500
// gives "1500 ms".
std::string seconds_text(std::chrono::milliseconds ms) {
  const auto count = ms.count();
  return count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms";
}

common::http_client::Request request_for(const std::string& url, const RequestOptions& options) {
  common::http_client::Request request;
  request.url = url;
  request.connect_timeout = options.connect_timeout;
  request.total_timeout = options.total_timeout;
  request.max_body_bytes = options.max_body_bytes;
  request.interrupted = options.interrupted;
  // Set only for direct calls; otherwise the field keeps the client's default, which leaves room
  // for a proxy from the environment.
  if (options.direct) request.proxy = "";
  return request;
}

// quarry's words for the client's failures: a timeout says which limit passed.
Error failure(const common::http_client::Error& error, const RequestOptions& options) {
  using Kind = common::http_client::Error::Kind;
  // The remaining kinds are listed without a default, so a compiler that checks switches can point
  // out a newly added one.
  switch (error.kind) {
    case Kind::timedOut:
      // With the default limits this reads "no answer within 300 s" once connected, and "could not
      // connect within 10 s" before that.
      return Error(error.connected ? "no answer within " + seconds_text(options.total_timeout)
                                   : "could not connect within " + seconds_text(options.connect_timeout));
    case Kind::cancelled:
      return Error(kInterrupted);
    case Kind::bodyTooLarge:
      return Error("answer larger than " + std::to_string(options.max_body_bytes) + " bytes");
    case Kind::invalidURL:
    case Kind::cannotFindHost:
    case Kind::cannotConnect:
    case Kind::tooManyRedirects:
    case Kind::redirectRefused:
    case Kind::other:
      break;
  }
  return Error(error.message);
}

Result<Response> perform(common::http_client::Request request, const std::vector<Header>& headers,
                         const RequestOptions& options) {
  // Appended after whatever the request already holds, such as the Content-Type from post_json.
  for (const auto& h : headers) request.headers.emplace_back(h.name, h.value);
  auto answer = common::http_client::send(request);
  // Only a failed exchange ends here; a status such as 500 is passed on in the Response for the
  // caller to judge.
  if (!answer.ok()) return common::fail(failure(answer.error(), options));
  return Response{answer->status(), std::move(answer->body)};
}

}  // namespace

Result<Response> post_json(const std::string& url, const std::string& body, const std::vector<Header>& headers,
                           const RequestOptions& options) {
  common::http_client::Request request = request_for(url, options);
  request.method = "POST";
  request.body = body;
  request.headers.emplace_back("Content-Type", "application/json");
  return perform(std::move(request), headers, options);
}

Result<Response> get(const std::string& url, const std::vector<Header>& headers, const RequestOptions& options) {
  return perform(request_for(url, options), headers, options);
}

Result<void> connect_only(const std::string& url, const RequestOptions& options) {
  auto reached = common::http_client::connect_only(request_for(url, options));
  if (!reached.ok()) return common::fail(failure(reached.error(), options));
  return {};
}

}  // namespace quarry::http
