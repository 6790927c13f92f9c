// Web fetches of request images over common's HTTP client. The transfer runs under one time
// limit; what we see of it (the final answer's head, then its body) decides which of the two
// failure messages a client gets: "HTTP fetch" up to the final answer's headers, "reading HTTP
// body" after them.

#include <charconv>
#include <optional>

#include "common/http/client.h"
#include "common/log.h"
#include "tessel/server/image_io/image_io.h"
#include "tessel/server/image_io/proxy.h"

namespace tessel::server::image_io {
namespace {

constexpr const char* kTarget = "tessel_server::image_io";
constexpr int kMaxRedirects = 10;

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

}  // namespace

ImageResult fetch_image(const std::string& url, uint64_t timeout_secs) {
  if (common::log_event_enabled(common::LogLevel::Debug, kTarget)) {
    common::log(common::LogLevel::Debug, kTarget, "fetching image via HTTP",
                {{"url", url}, common::LogField::number("timeout_ms", timeout_secs * 1000)});
  }
  auto fetch_failed = [&](const std::string& why) { return common::fail("HTTP fetch " + url + ": " + why); };

  common::http_client::Request request;
  request.url = url;
  request.total_timeout = std::chrono::seconds(timeout_secs);
  request.connect_timeout = std::chrono::seconds(timeout_secs);
  request.max_redirects = kMaxRedirects;
  // Set in full every time: an empty proxy keeps libcurl from reading the environment itself.
  const ProxyChoice proxy = proxy_from_environment();
  request.proxy = proxy.proxy.value_or("");
  request.no_proxy = proxy.no_proxy;

  // The client refuses a body over the cap, on its announced length alone when it has one.
  request.max_body_bytes = kMaxImageBytes;
  long status = 0;
  std::optional<uint64_t> announced;
  request.on_head = [&](const common::http_client::ResponseHead& head) {
    status = head.status;
    const auto length = head.header("Content-Length");
    announced = length ? parse_content_length(*length) : std::nullopt;
  };

  auto answer = common::http_client::send(request);
  if (status >= 400) return fetch_failed("The requested URL returned error: " + std::to_string(status));
  if (!answer.ok()) {
    using Kind = common::http_client::Error::Kind;
    const common::http_client::Error& failed = answer.error();
    if (failed.kind == Kind::bodyTooLarge && announced && *announced > kMaxImageBytes) {
      return common::fail("image response too large: Content-Length " + std::to_string(*announced) + " > " +
                          std::to_string(kMaxImageBytes) + " bytes");
    }
    std::string why = failed.message;
    if (failed.kind == Kind::tooManyRedirects) why = "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed";
    if (failed.kind == Kind::bodyTooLarge) why = "body exceeds " + std::to_string(kMaxImageBytes) + " bytes";
    if (status != 0) return common::fail("reading HTTP body from " + url + ": " + why);
    return fetch_failed(why);
  }
  ImageBytes body(answer->body.begin(), answer->body.end());
  if (common::log_event_enabled(common::LogLevel::Debug, kTarget)) {
    common::log(common::LogLevel::Debug, kTarget, "image fetch complete",
                {{"url", url}, common::LogField::number("bytes", uint64_t(body.size()))});
  }
  return body;
}

}  // namespace tessel::server::image_io
