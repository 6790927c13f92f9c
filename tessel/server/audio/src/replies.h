#pragma once
// The JSON answers and the blocking-job wait the audio routes share.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_write.h"
#include "common/log.h"
#include "tessel/server/http/route.h"

namespace tessel::server::audio {

inline HttpResponse json_reply(int status, const nlohmann::ordered_json& body) {
  HttpResponse res;
  res.status = status;
  res.content_type = "application/json";
  res.body = common::json::dump(body);
  return res;
}

// {"error": "..."}: failures after the request was read.
inline HttpResponse message_error(int status, std::string_view message) {
  return json_reply(status, nlohmann::ordered_json{{"error", message}});
}

// 400 {"error": {"message": "...", "type": "invalid_request_error"}}: what a request asks for
// that the route does not do, refused before any model work.
inline HttpResponse invalid_request(std::string message) {
  nlohmann::ordered_json error;
  error["message"] = std::move(message);
  error["type"] = "invalid_request_error";
  return json_reply(400, nlohmann::ordered_json{{"error", error}});
}

// The job's result, waited for; a job that threw is logged as `panic_message` and gives nothing
// (the route answers 500 "internal error").
template <class Handle>
auto wait_for_job(Handle& handle, const char* target, const char* panic_message)
    -> std::optional<decltype(handle.get())> {
  try {
    return handle.get();
  } catch (const std::exception& e) {
    common::log(common::LogLevel::Warn, target, panic_message, {{"error", e.what()}});
  } catch (...) {
    common::log(common::LogLevel::Warn, target, panic_message, {{"error", "unknown failure"}});
  }
  return std::nullopt;
}

}  // namespace tessel::server::audio
