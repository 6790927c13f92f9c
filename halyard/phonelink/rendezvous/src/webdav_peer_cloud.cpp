#include "halyard/phonelink/rendezvous/webdav_peer_cloud.h"

#include <algorithm>
#include <cctype>

#include "common/base64.h"
#include "common/http/client.h"
#include "common/url_policy.h"

namespace halyard {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The host of an http(s) address, brackets kept for IPv6; empty when it does not read.
std::string hostOf(std::string_view url) {
  auto start = url.find("://");
  if (start == std::string_view::npos) return {};
  auto rest = url.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return {};
  if (!rest.empty() && rest.front() == '[') return std::string(rest.substr(0, rest.find(']') + 1));
  return std::string(rest.substr(0, rest.find(':')));
}

CloudError failure(int code, std::string message) { return CloudError{code, std::move(message), {}}; }

CloudError transportError(const common::http_client::Error& error) {
  return failure(CloudError::networkFailure, "The rendezvous server could not be reached: " + error.message);
}

CloudError statusError(long status, std::string_view what) {
  if (status == 401 || status == 403)
    return failure(CloudError::notAuthenticated,
                   "The rendezvous server refused the user name or password (HTTP " + std::to_string(status) + ").");
  return failure(status >= 500 ? CloudError::networkFailure : CloudError::internal,
                 "The rendezvous server answered HTTP " + std::to_string(status) + " to " + std::string(what) + ".");
}

}  // namespace

class WebDavExchange {
 public:
  explicit WebDavExchange(const WebDavAccount& account, std::chrono::milliseconds timeout)
      : account_(account), timeout_(timeout) {}

  // Nothing when the collection's address may be used; else why not.
  std::optional<CloudError> refuse() const {
    const auto scheme = lower(account_.collectionURL.substr(0, account_.collectionURL.find("://")));
    const auto host = hostOf(account_.collectionURL);
    if (host.empty() || !common::http_client::is_http_url(account_.collectionURL))
      return failure(CloudError::internal, "The rendezvous address is not a valid URL.");
    if (scheme != "https" && !common::is_loopback_host(host))
      return failure(CloudError::internal, "The rendezvous address must use https.");
    return std::nullopt;
  }

  std::string urlOf(const std::string& name) const {
    auto base = account_.collectionURL;
    if (base.empty() || base.back() != '/') base += '/';
    return name.empty() ? base : base + name + ".json";
  }

  common::http_client::Result send(std::string method, const std::string& name, common::http_client::Headers headers = {}, std::string body = {}) const {
    common::http_client::Request request;
    request.method = std::move(method);
    request.url = urlOf(name);
    request.headers = std::move(headers);
    request.headers.emplace_back("Authorization",
                                 "Basic " + common::base64_encode(account_.user + ":" + account_.password));
    request.body = std::move(body);
    request.total_timeout = timeout_;
    request.idle_timeout = timeout_;
    request.connect_timeout = std::min(timeout_, std::chrono::milliseconds(10'000));
    request.max_body_bytes = 1 << 20;
    return common::http_client::send(request);
  }

 private:
  const WebDavAccount& account_;
  std::chrono::milliseconds timeout_;
};

CloudResult<CloudAccountStatus> WebDavPeerCloud::accountStatus() {
  if (account_.collectionURL.empty()) return CloudAccountStatus::noAccount;
  WebDavExchange exchange(account_, timeout_);
  if (auto refused = exchange.refuse()) return common::fail(std::move(*refused));
  auto answer = exchange.send("PROPFIND", "", {{"Depth", "0"}, {"Content-Type", "application/xml"}},
                              R"(<?xml version="1.0" encoding="utf-8"?><propfind xmlns="DAV:"><prop><resourcetype/></prop></propfind>)");
  if (!answer) return CloudAccountStatus::temporarilyUnavailable;
  const long status = answer->status();
  if (status >= 200 && status < 300) return CloudAccountStatus::available;
  if (status == 401 || status == 403) return CloudAccountStatus::restricted;
  if (status >= 500) return CloudAccountStatus::temporarilyUnavailable;
  return CloudAccountStatus::couldNotDetermine;
}

CloudResult<CloudRecord> WebDavPeerCloud::fetch(const std::string& name) {
  WebDavExchange exchange(account_, timeout_);
  if (auto refused = exchange.refuse()) return common::fail(std::move(*refused));
  auto answer = exchange.send("GET", name);
  if (!answer) return common::fail(transportError(answer.error()));
  if (answer->status() == 404) return common::fail(failure(CloudError::unknownItem, "Record not found."));
  if (answer->status() != 200) return common::fail(statusError(answer->status(), "a read"));
  auto record = cloudRecordFromJson(answer->body, name);
  if (!record) return common::fail(failure(CloudError::internal, "The rendezvous record " + name + " does not read."));
  record->changeTag = answer->head.header("ETag").value_or("");
  return std::move(*record);
}

CloudResult<CloudRecord> WebDavPeerCloud::save(const CloudRecord& record) {
  WebDavExchange exchange(account_, timeout_);
  if (auto refused = exchange.refuse()) return common::fail(std::move(*refused));
  common::http_client::Headers headers{{"Content-Type", "application/json"}};
  if (record.changeTag.empty())
    headers.emplace_back("If-None-Match", "*");
  else
    headers.emplace_back("If-Match", record.changeTag);
  auto answer = exchange.send("PUT", record.name, std::move(headers), cloudRecordToJson(record));
  if (!answer) return common::fail(transportError(answer.error()));
  if (answer->status() == 412) {
    CloudError error = failure(CloudError::serverRecordChanged, "The record changed on the rendezvous server.");
    if (auto copy = fetch(record.name)) error.serverRecord = std::move(*copy);
    return common::fail(std::move(error));
  }
  if (answer->status() < 200 || answer->status() >= 300) return common::fail(statusError(answer->status(), "a write"));
  CloudRecord stored = record;
  if (auto tag = answer->head.header("ETag")) {
    stored.changeTag = *tag;
  } else {
    // Servers that give no tag with the write give it with a read.
    auto again = fetch(record.name);
    stored.changeTag = again ? again->changeTag : std::string();
  }
  return stored;
}

common::Result<void, CloudError> WebDavPeerCloud::remove(const std::string& name) {
  WebDavExchange exchange(account_, timeout_);
  if (auto refused = exchange.refuse()) return common::fail(std::move(*refused));
  auto answer = exchange.send("DELETE", name);
  if (!answer) return common::fail(transportError(answer.error()));
  if (answer->status() == 404) return common::fail(failure(CloudError::unknownItem, "Record not found."));
  if (answer->status() < 200 || answer->status() >= 300) return common::fail(statusError(answer->status(), "a delete"));
  return {};
}

}  // namespace halyard
