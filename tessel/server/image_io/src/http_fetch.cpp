// Web fetches of request images over libcurl. The transfer runs as one call under one time
// limit; what we see of it (each answer's status line and headers, the final body) decides
// which of the two failure messages a client gets: "HTTP fetch" up to the final answer's
// headers, "reading HTTP body" after them.

#include <curl/curl.h>
#include <strings.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <optional>

#include "common/log.h"
#include "tessel/server/image_io/image_io.h"
#include "tessel/server/image_io/proxy.h"

namespace tessel::server::image_io {
namespace {

constexpr const char* kTarget = "tessel_server::image_io";
constexpr long kMaxRedirects = 10;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_header(std::string_view name, std::string_view wanted) {
  return name.size() == wanted.size() && ::strncasecmp(name.data(), wanted.data(), name.size()) == 0;
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// A Content-Length value: visible ASCII, an optional "+", then decimal digits that fit.
std::optional<uint64_t> parse_content_length(std::string_view value) {
  for (char c : value)
    if (c < 0x21 || c > 0x7e) return std::nullopt;
  if (value.starts_with("+")) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

// What the callbacks see of one transfer. Answers come one after another (interim ones,
// followed redirects, the final one); each status line starts a new one.
struct Exchange {
  long status = 0;
  bool has_location = false;
  std::optional<uint64_t> content_length;
  bool final_headers_done = false;  // the body of the final answer is what follows
  std::optional<uint64_t> announced_too_large;
  bool body_too_large = false;
  ImageBytes body;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    ex->status = 0;
    ex->has_location = false;
    ex->content_length.reset();
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      long code = 0;
      std::from_chars(line.data() + space + 1, line.data() + line.size(), code);
      ex->status = code;
    }
    return n;
  }
  if (trim_ows(line).empty()) {
    const bool interim = ex->status >= 100 && ex->status < 200;
    const bool followed = ex->status >= 300 && ex->status < 400 && ex->has_location;
    if (interim || followed) return n;
    ex->final_headers_done = true;
    if (ex->content_length && *ex->content_length > kMaxImageBytes) {
      ex->announced_too_large = ex->content_length;
      return 0;  // ends the transfer before any of the body is read
    }
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trim_ows(line.substr(colon + 1));
  if (is_header(name, "location")) ex->has_location = true;
  if (is_header(name, "content-length") && !ex->content_length) ex->content_length = parse_content_length(value);
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (ex->body.size() + n > kMaxImageBytes) {
    ex->body_too_large = true;
    return 0;
  }
  ex->body.insert(ex->body.end(), data, data + n);
  return n;
}

}  // namespace

ImageResult fetch_image(const std::string& url, uint64_t timeout_secs) {
  if (common::log_event_enabled(common::LogLevel::Debug, kTarget)) {
    common::log(common::LogLevel::Debug, kTarget, "fetching image via HTTP",
                {{"url", url}, common::LogField::number("timeout_ms", timeout_secs * 1000)});
  }
  auto fetch_failed = [&](const std::string& why) { return common::fail("HTTP fetch " + url + ": " + why); };
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fetch_failed("could not start an HTTP client");
  CURL* h = curl.get();
  Exchange ex;
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_secs * 1000));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  // Set in full every time: an empty proxy keeps libcurl from reading the environment itself.
  const ProxyChoice proxy = proxy_from_environment();
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.proxy ? proxy.proxy->c_str() : "");
  if (proxy.no_proxy) curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.no_proxy->c_str());

  const CURLcode rc = curl_easy_perform(h);
  if (ex.announced_too_large) {
    return common::fail("image response too large: Content-Length " + std::to_string(*ex.announced_too_large) +
                        " > " + std::to_string(kMaxImageBytes) + " bytes");
  }
  if (rc != CURLE_OK) {
    std::string why = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc));
    if (ex.body_too_large) why = "body exceeds " + std::to_string(kMaxImageBytes) + " bytes";
    const bool in_body = ex.final_headers_done && rc != CURLE_HTTP_RETURNED_ERROR;
    if (in_body) return common::fail("reading HTTP body from " + url + ": " + why);
    return fetch_failed(why);
  }
  if (common::log_event_enabled(common::LogLevel::Debug, kTarget)) {
    common::log(common::LogLevel::Debug, kTarget, "image fetch complete",
                {{"url", url}, common::LogField::number("bytes", uint64_t(ex.body.size()))});
  }
  return std::move(ex.body);
}

}  // namespace tessel::server::image_io
