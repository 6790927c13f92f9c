/*
 * Small probes that turn the answer of a program or server into a plain value: whether ffmpeg
 * runs, the response to a model listing, and the count or ids read from its body. The listing
 * request takes its headers and options from helpers here. Both body readers go through one
 * lookup, so a malformed body gives zero or an empty list instead of an exception.
 */
#include "quarry/doctor/probes.h"

#include <nlohmann/json.hpp>

#include "common/child_process.h"
#include "quarry/embed/embedder.h"

namespace quarry::doctor {
namespace {

// The result points into `body`, so it must not outlive it; null covers both a missing and a
// wrongly typed list.
const nlohmann::json* data_array(const nlohmann::json& body) {
  if (!body.is_object()) return nullptr;
  const auto data = body.find("data");
  if (data == body.end() || !data->is_array()) return nullptr;
  return &*data;
}

}  // namespace

bool ffmpeg_runs(const std::filesystem::path& ffmpeg, std::chrono::milliseconds limit) {
  common::ChildOptions options;
  options.time_limit = limit;
  options.max_stdout = size_t{1} << 20;
  const std::string args[] = {"-version"};
  auto run = common::run_child(ffmpeg, args, options);
  return run.ok() && run->succeeded();
}

std::vector<http::Header> bearer_headers(const std::optional<std::string>& api_key) {
  if (!api_key) return {};
  return {http::Header{"Authorization", "Bearer " + *api_key}};
}

http::RequestOptions request_options(std::string_view url, std::chrono::milliseconds limit) {
  http::RequestOptions options;
  options.connect_timeout = limit;
  options.total_timeout = limit;
  options.direct = is_loopback_url(url);
  return options;
}

Result<http::Response> get_models(const std::string& base_url, const std::optional<std::string>& api_key,
                                  std::chrono::milliseconds limit) {
  const std::string url = base_url + "/models";
  return http::get(url, bearer_headers(api_key), request_options(url, limit));
}

size_t model_count(std::string_view body) {
  // With exceptions off, bad JSON parses to a discarded value, which is not an object and so
  // counts as 0.
  const auto json = nlohmann::json::parse(body, nullptr, false);
  const auto* data = data_array(json);
  return data == nullptr ? 0 : data->size();
}

std::vector<std::string> model_ids(std::string_view body) {
  const auto json = nlohmann::json::parse(body, nullptr, false);
  std::vector<std::string> ids;
  const auto* data = data_array(json);
  if (data == nullptr) return ids;
  for (const auto& model : *data) {
    // Entries without a string id are skipped: [{"id":"a"},{}] gives one id here but a model_count
    // of 2.
    if (!model.is_object()) continue;
    const auto id = model.find("id");
    if (id != model.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

std::string http_status_text(long status) { return "HTTP status " + std::to_string(status); }

}  // namespace quarry::doctor
