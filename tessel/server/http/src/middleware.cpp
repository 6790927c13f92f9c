/*
 * Runs the rest of the request stack under a time limit and turns exceptions into a fixed 500. The
 * time limit hands the work to the blocking pool and waits on the calling thread; the request is
 * shared, so work that outlasts the wait still has it. The exception guard wraps whatever it is
 * given and answers in its place when that throws.
 */
#include "tessel/server/http/middleware.h"

#include <charconv>
#include <string>

#include "common/log.h"
#include "tessel/server/http/errors.h"

namespace tessel::server {
namespace {

constexpr std::string_view kTimeoutHeader = "x-request-timeout-seconds";
constexpr std::string_view kPanicBody = R"({"error":{"type":"internal_error","message":"internal server error"}})";

// A positive unsigned 64-bit decimal: one optional leading "+", then digits only, header text.
std::optional<uint64_t> parse_timeout_header(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  // "+30" gives 30; "++30" fails below, as the second sign is not a digit.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  for (char c : value)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // from_chars reports overflow, so 18446744073709551616 (2^64) is refused instead of wrapping.
  // Zero is refused too: a client can't switch the limit off.
  if (ec != std::errc() || end != value.data() + value.size() || seconds == 0) return std::nullopt;
  return seconds;
}

}  // namespace

HttpResponse timeout_mw(AppState state, std::shared_ptr<RouteRequest> request, const Next& next) {
  uint64_t limit = state.max_timeout_secs;
  // Without a limit the rest runs on the calling thread and the request's deadline stays unset.
  if (limit == 0) return next(std::move(state), std::move(request));
  if (const std::string* header = request->http.header(kTimeoutHeader)) {
    auto asked = parse_timeout_header(*header);
    if (!asked) {
      state.errors->add(ApiError::BadRequest);
      return error_response(400, "invalid_request_error", "X-Request-Timeout-Seconds must be a positive integer");
    }
    // The header can only shorten the limit: with a maximum of 300, asking for 20 gives 20 and
    // asking for 600 gives 300.
    limit = std::min(limit, *asked);
  }
  const async::Clock& clock = *state.clock;
  auto deadline = clock.now() + std::chrono::seconds(limit);
  // Set before the work is spawned, so the handler can read both fields without a race.
  request->deadline = deadline;
  request->time_limit_secs = limit;
  // Taken out first, because the state itself is moved into the task below.
  auto errors = state.errors;
  auto blocking = state.blocking;
  auto work = blocking->spawn([state = std::move(state), request, next]() mutable { return next(std::move(state), request); });
  if (work.wait(async::Wait::until(deadline, clock))) return work.get();
  request->cancel.cancel();
  errors->add(ApiError::Timeout);
  return error_response(408, "timeout", "request exceeded " + std::to_string(limit) + " second timeout");
}

HttpResponse catch_unwind(AppState state, std::shared_ptr<RouteRequest> request, const Next& next) {
  // Copied before the request is handed on.
  std::string method = request->http.method;
  std::string uri = request->http.target;
  std::string payload;
  try {
    return next(std::move(state), std::move(request));
  } catch (const std::exception& e) {
    payload = e.what();
  } catch (const std::string& text) {
    payload = text;
  } catch (const char* text) {
    payload = text;
  } catch (...) {
    payload = "(non-string panic payload)";
  }
  // The exception's text goes to the log alone; the client gets the fixed body.
  common::log(common::LogLevel::Error, "panic", "handler panic caught by CatchUnwindLayer — returning 500",
              {{"method", method}, {"uri", uri}, {"payload", payload}});
  HttpResponse res;
  res.status = 500;
  res.content_type = "application/json";
  res.set_header("x-content-type-options", "nosniff");
  res.body = std::string(kPanicBody);
  return res;
}

}  // namespace tessel::server
