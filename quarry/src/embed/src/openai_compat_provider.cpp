/*
 * Gets vectors from an OpenAI-compatible HTTP endpoint. embed_docs and embed_query both go through
 * request, which posts the texts, checks the status and the shape of the JSON, and puts the
 * vectors back in input order. A failure at any step returns an error instead of a partial result.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "quarry/embed/embedder.h"
#include "quarry/http/http_client.h"

namespace quarry {

OpenAiCompatProvider::OpenAiCompatProvider(std::string base_url, std::string model, std::optional<std::string> api_key,
                                           EndpointTimeouts timeouts)
    : base_url_(std::move(base_url)), model_(std::move(model)), api_key_(std::move(api_key)), timeouts_(timeouts) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

Result<std::vector<Vector>> OpenAiCompatProvider::request(const std::vector<std::string>& texts) {
  nlohmann::json body = {{"model", model_}, {"input", texts}};
  std::vector<http::Header> headers;
  // Without a key no Authorization header is sent.
  if (api_key_) headers.push_back({"Authorization", "Bearer " + *api_key_});
  const std::string failed = "embeddings request to " + base_url_ + " failed";
  http::RequestOptions options;
  options.connect_timeout = timeouts_.connect;
  options.total_timeout = timeouts_.total;
  // Loopback addresses skip any proxy, so that text meant for this machine is not routed through
  // another.
  options.direct = is_loopback_url(base_url_);
  auto response = with_context(http::post_json(base_url_ + "/embeddings", body.dump(), headers, options), failed);
  if (!response.ok()) return common::fail(std::move(response).error());
  if (response->status < 200 || response->status >= 300) {
    std::string cause = "HTTP status " + std::to_string(response->status);
    // An error body can be a long page, so at most 500 bytes are quoted.
    if (!response->body.empty()) cause += ": " + response->body.substr(0, 500);
    return common::fail(Error(cause).context(failed));
  }

  auto unexpected = [] { return common::fail(Error("embeddings endpoint returned unexpected JSON")); };
  // With exceptions turned off, malformed JSON gives a discarded value, which the next check must
  // test first.
  auto json = nlohmann::json::parse(response->body, nullptr, false);
  if (json.is_discarded() || !json.is_object() || !json.contains("data") || !json["data"].is_array()) return unexpected();
  std::vector<std::pair<uint64_t, Vector>> items;
  for (const auto& element : json["data"]) {
    if (!element.is_object()) return unexpected();
    auto index = element.find("index");
    auto embedding = element.find("embedding");
    // The sign is tested before the index is read as unsigned below, where -1 would become a huge
    // number.
    if (index == element.end() || !index->is_number_integer() || index->get<int64_t>() < 0) return unexpected();
    if (embedding == element.end() || !embedding->is_array()) return unexpected();
    Vector v;
    v.reserve(embedding->size());
    for (const auto& x : *embedding) {
      // A component beyond the float range has no float value (the conversion is undefined).
      if (!x.is_number() || !(std::fabs(x.get<double>()) <= std::numeric_limits<float>::max())) return unexpected();
      v.push_back(static_cast<float>(x.get<double>()));
    }
    items.emplace_back(index->get<uint64_t>(), std::move(v));
  }
  // Answers may arrive out of order: indexes 2, 0, 1 are sorted to 0, 1, 2. Equal indexes keep
  // their order in the response.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Callers match vectors to texts by position, so a different count is an error.
  if (items.size() != texts.size()) {
    return common::fail(Error("embeddings endpoint returned " + std::to_string(items.size()) + " vectors for " +
                              std::to_string(texts.size()) + " inputs"));
  }
  std::vector<Vector> out;
  out.reserve(items.size());
  for (auto& item : items) out.push_back(std::move(item.second));
  return out;
}

Result<std::vector<Vector>> OpenAiCompatProvider::embed_docs(const std::vector<std::string>& texts) {
  return request(texts);
}

Result<Vector> OpenAiCompatProvider::embed_query(std::string_view text) {
  auto vectors = TRY(request({std::string(text)}));
  if (vectors.empty()) return common::fail(Error("endpoint returned no embedding"));
  // One text was sent and request enforces equal counts, so this is the sole vector.
  return std::move(vectors.back());
}

}  // namespace quarry
