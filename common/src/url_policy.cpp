/*
 * Decides which URLs may be fetched, given the base URL of a model hub. for_base splits that URL
 * into scheme, host and port and refuses plain http unless the host is a loopback one; check then
 * measures each URL against the stored three. Both go through one parser, so the two sides compare
 * in lowercase with the port filled in.
 */
#include "common/url_policy.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

namespace common {
namespace {

struct Origin {
  std::string scheme, host, port;
};

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::optional<Origin> origin_of(std::string_view url) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  const std::string text(url);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Origin origin;
  for (auto [part, slot] : {std::pair{CURLUPART_SCHEME, &origin.scheme}, std::pair{CURLUPART_HOST, &origin.host},
                            std::pair{CURLUPART_PORT, &origin.port}}) {
    char* value = nullptr;
    // A URL that names no port yields its scheme's default, so http without a port and http with
    // port 80 compare equal.
    const CURLUcode code = curl_url_get(handle.get(), part, &value, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0);
    if (code != CURLUE_OK) return std::nullopt;
    *slot = lower(value);
    curl_free(value);
  }
  return origin;
}

}  // namespace

Result<UrlPolicy, std::string> UrlPolicy::for_base(std::string_view base_url) {
  const std::string base(base_url);
  auto origin = origin_of(base);
  if (!origin) return fail("the model hub URL " + base + " is not a valid URL");
  const bool allowed = origin->scheme == "https" || (origin->scheme == "http" && is_loopback_host(origin->host));
  if (!allowed) return fail("the model hub URL " + base + " must use https");
  UrlPolicy policy;
  policy.scheme_ = origin->scheme;
  policy.host_ = origin->host;
  policy.port_ = origin->port;
  return policy;
}

Result<void, std::string> UrlPolicy::check(std::string_view url) const {
  auto origin = origin_of(url);
  if (!origin) return fail("not a valid URL: " + std::string(url));
  if (origin->scheme == "https") return {};
  // for_base lets an http base through for loopback hosts alone, so this branch covers only local
  // servers, and another port on the same host is refused.
  if (origin->scheme == "http" && scheme_ == "http" && origin->host == host_ && origin->port == port_) return {};
  return fail("refusing to fetch " + std::string(url) + ": only https is allowed");
}

bool is_loopback_host(std::string_view host) {
  // A URL writes an IPv6 host in brackets, which inet_pton does not accept, so [::1] becomes ::1
  // first.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.size() == 9 && strncasecmp(host.data(), "localhost", 9) == 0) return true;
  const std::string text(host);
  in_addr v4{};
  // The whole 127 block counts: 0x7F000001 in host order shifted right by 24 leaves 0x7F, which is
  // 127.
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace common
