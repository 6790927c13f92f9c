/*
 * Turns engine failures and shared server errors into this protocol's replies and type names.
 * engine_error_response picks status and type while an HTTP status can still be sent;
 * error_event_type picks the type alone for a failure inside a running stream, so the two must
 * agree for each kind of error. The other translations rename shared types, alone or inside a
 * finished JSON body.
 */
#include "tessel/server/anthropic/errors.h"

#include <nlohmann/json.hpp>

#include "common/json_write.h"
#include "common/proc_memory.h"
#include "common/read_file.h"
#include "tessel/server/http/errors.h"

namespace tessel::server::anthropic {

HttpResponse error_response(int status, std::string_view type, std::string_view message) {
  return server::error_response(status, type, message);
}

HttpResponse engine_error_response(const Error& error) {
  switch (error.kind()) {
    // The detail is dereferenced unchecked, so an Oom error must carry one.
    case Error::Kind::Oom:
      return oom_error_response(*error.oom_detail(), read_process_memory());
    case Error::Kind::SmokeProbe:
      return error_response(500, "internal_server_error", "NaN logits during generation: " + std::string(error.text()));
    case Error::Kind::InvalidInput:
      return error_response(400, "invalid_request_error", error.display());
    default:
      return error_response(503, "service_unavailable_error", error.display());
  }
}

OomMemoryFigures read_process_memory() {
  auto status = common::read_whole_file("/proc/self/status");
  auto rollup = common::read_whole_file("/proc/self/smaps_rollup");
  // Both figures or neither: one unreadable file or missing field gives an empty result, and the
  // error reply is still built.
  if (!status.ok() || !rollup.ok()) return {};
  auto rss = common::proc_kib_field(status.value(), "VmRSS");
  auto pss = common::proc_kib_field(rollup.value(), "Pss");
  if (!rss || !pss) return {};
  return {rss, pss, std::nullopt};
}

std::string_view error_event_type(const Error& error) {
  if (const auto* oom = error.oom_detail()) return oom_error_type(oom->phase);
  if (error.kind() == Error::Kind::InvalidInput) return "invalid_request_error";
  return error.kind() == Error::Kind::SmokeProbe ? "internal_server_error" : "service_unavailable_error";
}

std::string_view protocol_error_type(std::string_view shared_type) {
  if (shared_type == "service_unavailable") return "service_unavailable_error";
  if (shared_type == "internal_error") return "internal_server_error";
  return shared_type;
}

HttpResponse in_protocol_terms(HttpResponse response) {
  // With exceptions off, a body that is not JSON parses to a discarded value, fails is_object and
  // goes back unchanged.
  auto body = nlohmann::ordered_json::parse(response.body, nullptr, false);
  if (!body.is_object() || !body.contains("error") || !body["error"].is_object()) return response;
  // A missing type is inserted as null here, but only in the parsed copy; the response keeps its
  // own text.
  auto& type = body["error"]["type"];
  if (!type.is_string()) return response;
  // The view may point into the temporary string, so it is copied before the statement ends.
  const std::string renamed(protocol_error_type(type.get<std::string>()));
  if (renamed == type.get<std::string>()) return response;
  type = renamed;
  response.body = common::json::dump(body);
  return response;
}

}  // namespace tessel::server::anthropic
