#pragma once
// Everything the web tool sends goes through here: one request with the tool's User-Agent,
// redirects followed by this code one hop at a time, and the guard that keeps the tool off this
// machine and the local network.
//
// The guard judges addresses, not names: on every hop the host is resolved and refused when any
// of its addresses is private, the request is pinned to the addresses that were judged, and the
// address actually connected is judged again just before the connection opens, so a name that
// resolves to a private address, or changes its answer between the two (DNS rebinding), gets
// nowhere. Numeric hosts are read the way the resolver reads them (127.1, 2130706433, 0x7f.0.0.1
// and 0177.0.0.1 are all loopback).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halyard/base/foundation/agent_error.h"
#include "halyard/base/foundation/defaults.h"
#include "common/http/client.h"

namespace halyard::WebSearch {

// Where the tool goes and how it finds hosts. The app starts from the defaults and takes the two
// endpoints from its user defaults (configuredAccess); tests point the endpoints at local
// servers and name the one local server they may reach.
//
// Time: each fetch (a search, or a page with every redirect it leads to) ends after totalTimeout
// at the latest, and after idleTimeout without a byte.
struct WebAccess {
  std::string liteSearchURL = "https://lite.duckduckgo.com/lite/";
  std::string encyclopediaSite = "https://en.wikipedia.org";

  // Numeric addresses of a host name; empty when it does not resolve. Default: the system's.
  std::function<std::vector<std::string>(const std::string& host)> resolve;
  // A private address and port the tool may reach after all (tests only: their fake "public"
  // server listens on loopback).
  std::function<bool(std::string_view address, int port)> allowPrivate;

  std::chrono::milliseconds idleTimeout{12'000};
  std::chrono::milliseconds totalTimeout{20'000};
  int maxRedirects = 10;

  static const WebAccess& defaults();
};

// The user-defaults keys of the two endpoints: the search page that takes the form field "q",
// and the encyclopedia site whose /w/api.php is asked (a MediaWiki site).
inline constexpr std::string_view kSearchEndpointKey = "web.searchEndpoint";
inline constexpr std::string_view kEncyclopediaSiteKey = "web.encyclopediaSite";

// The defaults with the endpoints the user defaults name. A value that is not an http or https
// address of a public host is logged and the built-in endpoint kept.
WebAccess configuredAccess(const Defaults& defaults);

inline constexpr std::string_view kUserAgent = "Bramble/0.1 (+private homestead assistant; Linux)";
inline constexpr size_t kBodyCap = 4'194'304;  // reading stops once the body holds more than this

inline constexpr std::string_view kPrivateRefusal =
    "that address is on this machine or this network, and the web tool only opens public pages";

// The numeric address a host spells (brackets and trailing dots ignored), in the resolver's
// reading; nothing for a name.
std::optional<std::string> literalAddress(std::string_view host);
// Whether a numeric address (IPv4 dotted or IPv6) is on this machine, a private network or any
// range that is not public unicast. Text that is not an address gives false.
bool isPrivateIP(std::string_view address);
// Whether the host is a numeric address that isPrivateIP refuses.
bool isPrivateAddress(std::string_view host);
// The text rules: an http or https scheme, a host, and not a local name or private address.
AgentResult<void> checkPublicHost(std::string_view url);

struct WebRequest {
  std::string method = "GET";
  std::string url;
  common::http_client::Headers headers;
  std::string body;
};

struct WebResponse {
  common::http_client::ResponseHead head;
  std::string body;  // at most kBodyCap + 1 bytes
};

// Sends the request and the redirects it leads to, each hop vetted. A redirect to a refused
// address is not followed: the redirect answer itself comes back.
AgentResult<WebResponse> fetch(const WebRequest& request, const WebAccess& access = WebAccess::defaults());

// The readable text of a page, at most `limit` characters.
AgentResult<std::string> readPage(const std::string& url, size_t limit,
                                  const WebAccess& access = WebAccess::defaults());

}  // namespace halyard::WebSearch
