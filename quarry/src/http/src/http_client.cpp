#include "quarry/http/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace quarry::http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
  std::string* body;
  size_t limit;
  bool overflowed = false;
};

size_t append_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  if (sink->body->size() + size * count > sink->limit) {
    sink->overflowed = true;
    return 0;  // ends the transfer
  }
  sink->body->append(data, size * count);
  return size * count;
}

std::string seconds_text(std::chrono::milliseconds ms) {
  const auto count = ms.count();
  return count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms";
}

constexpr int kInterruptPollMs = 50;

// Runs the transfer to its end; with an interrupt predicate through the multi interface, which
// returns to us every kInterruptPollMs however quiet the server is.
Result<CURLcode> drive(CURL* h, const RequestOptions& options) {
  if (!options.interrupted) return curl_easy_perform(h);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!multi) return common::fail(Error("could not start an HTTP client"));
  curl_multi_add_handle(multi.get(), h);
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{multi.get(), h};
  for (int running = 1;;) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return common::fail(Error("HTTP client failure"));
    if (running == 0) break;
    if (options.interrupted()) return common::fail(Error(kInterrupted));
    curl_multi_poll(multi.get(), nullptr, 0, kInterruptPollMs, nullptr);
  }
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == h) return message->data.result;
  }
  return common::fail(Error("HTTP client failure"));
}

Result<Response> perform(const std::string& url, const std::string* body, const std::vector<Header>& headers,
                         const RequestOptions& options) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return common::fail(Error("could not start an HTTP client"));
  curl_slist* list = nullptr;
  if (body != nullptr) list = curl_slist_append(list, "Content-Type: application/json");
  for (const auto& h : headers) list = curl_slist_append(list, (h.name + ": " + h.value).c_str());
  // No "Expect: 100-continue" round trip for larger bodies.
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list, curl_slist_free_all);

  Response response;
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  BodySink sink{&response.body, options.max_body_bytes};
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  if (options.direct) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (body != nullptr) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  const auto run = drive(h, options);
  if (!run.ok()) return common::fail(run.error());
  const CURLcode rc = *run;
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    curl_off_t connected_us = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected_us);
    return common::fail(Error(connected_us == 0 ? "could not connect within " + seconds_text(options.connect_timeout)
                                                : "no answer within " + seconds_text(options.total_timeout)));
  }
  if (sink.overflowed) {
    return common::fail(Error("answer larger than " + std::to_string(options.max_body_bytes) + " bytes"));
  }
  if (rc != CURLE_OK) {
    std::string message = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    return common::fail(Error(message));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace

Result<Response> post_json(const std::string& url, const std::string& body, const std::vector<Header>& headers,
                           const RequestOptions& options) {
  return perform(url, &body, headers, options);
}

Result<Response> get(const std::string& url, const std::vector<Header>& headers, const RequestOptions& options) {
  return perform(url, nullptr, headers, options);
}

Result<void> connect_only(const std::string& url, const RequestOptions& options) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return common::fail(Error("could not start an HTTP client"));
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  if (options.direct) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return common::fail(Error("could not connect within " + seconds_text(options.connect_timeout)));
  }
  if (rc != CURLE_OK) return common::fail(Error(error_text[0] != '\0' ? error_text : curl_easy_strerror(rc)));
  return {};
}

}  // namespace quarry::http
