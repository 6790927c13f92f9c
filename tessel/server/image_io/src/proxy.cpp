/*
 * Picks the proxy for image fetches from environment variables. choose_proxy asks its lookup for
 * each name in turn and takes the first value parse_proxy accepts; proxy_from_environment supplies
 * getenv as that lookup, so the choice itself does not depend on the process environment.
 */
#include "tessel/server/image_io/proxy.h"

#include <array>
#include <cstdlib>
#include <string_view>

namespace tessel::server::image_io {
namespace {

// The order of the entries is the precedence.
constexpr std::array<const char*, 6> kProxyVariables = {"ALL_PROXY",   "all_proxy",  "HTTPS_PROXY",
                                                         "https_proxy", "HTTP_PROXY", "http_proxy"};
// Lower case, as the scheme is lowered before it is compared.
constexpr std::array<std::string_view, 6> kProxySchemes = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The value as a proxy address: one word, an optional known scheme (http:// when none) and a
// host after it. An empty or malformed value is passed over, so the next variable may serve.
std::optional<std::string> parse_proxy(std::string_view value) {
  while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  for (char c : value)
    if (is_blank(c) || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  std::string_view rest = value;
  const size_t sep = value.find("://");
  if (sep != std::string_view::npos) {
    std::string scheme(value.substr(0, sep));
    for (char& c : scheme)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool known = false;
    for (std::string_view s : kProxySchemes) known = known || s == scheme;
    if (!known) return std::nullopt;
    rest = value.substr(sep + 3);
  }
  if (rest.empty() || rest.front() == '/' || rest.front() == ':') return std::nullopt;
  if (sep == std::string_view::npos) return "http://" + std::string(value);
  return std::string(value);
}

}  // namespace

ProxyChoice choose_proxy(const EnvLookup& env) {
  ProxyChoice choice;
  for (const char* name : kProxyVariables) {
    const auto value = env(name);
    if (!value) continue;
    if (auto proxy = parse_proxy(*value)) {
      choice.proxy = std::move(proxy);
      break;
    }
  }
  if (!choice.proxy) return choice;
  auto no_proxy = env("NO_PROXY");
  // Consulted only when NO_PROXY is unset; an empty NO_PROXY still hides no_proxy and leaves the
  // list absent.
  if (!no_proxy) no_proxy = env("no_proxy");
  if (no_proxy && !no_proxy->empty()) choice.no_proxy = std::move(no_proxy);
  return choice;
}

ProxyChoice proxy_from_environment() {
  return choose_proxy([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // Copied at once, since a later change to the environment may invalidate getenv's pointer.
    return std::string(value);
  });
}

}  // namespace tessel::server::image_io
