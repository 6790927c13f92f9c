// One request of the web tool and the redirects it leads to, and a page read as text.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <strings.h>

#include <atomic>
#include <memory>

#include "common/unicode_case.h"
#include "common/utf8.h"
#include "halyard/base/foundation/log.h"
#include "halyard/base/text/graphemes.h"
#include "halyard/tools/web/page_text.h"
#include "halyard/tools/web/web_access.h"

namespace halyard::WebSearch {

namespace {

using Clock = std::chrono::steady_clock;

// Gives the host's IPv4 and IPv6 addresses as text, without duplicates and in the resolver's
// order. A failed lookup gives an empty list, which vetHop reports as a server that could not be
// found.
std::vector<std::string> systemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<std::string> addresses;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return addresses;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    bool seen = false;
    for (const auto& known : addresses) seen = seen || known == text;
    if (!seen) addresses.emplace_back(text);
  }
  freeaddrinfo(found);
  return addresses;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct HostAndPort {
  std::string host;
  int port = 0;
};

std::optional<HostAndPort> hostAndPort(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
  // The flag fills in the scheme's port when the URL names none; if no port can be had, it stays
  // 0.
  curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  HostAndPort out{host, port ? std::atoi(port) : 0};
  curl_free(host);
  curl_free(port);
  // curl returns an IPv6 host in its brackets, which are no part of the address.
  if (out.host.size() >= 2 && out.host.front() == '[') out.host = out.host.substr(1, out.host.size() - 2);
  while (!out.host.empty() && out.host.back() == '.') out.host.pop_back();
  return out;
}

// Writes the port only for IPv4 and IPv6. Another address family gives nullopt, which the connect
// check in fetch treats as a refusal.
std::optional<std::string> addressText(const sockaddr* address, int* port) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (address->sa_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    *port = ntohs(v4->sin_port);
  } else if (address->sa_family == AF_INET6) {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    *port = ntohs(v6->sin6_port);
  } else {
    return std::nullopt;
  }
  return std::string(text);
}

bool mayReach(const WebAccess& access, std::string_view address, int port) {
  // Public addresses pass without asking. A private one needs the allowPrivate callback to agree,
  // and with no callback set it is refused.
  if (!isPrivateIP(address)) return true;
  return access.allowPrivate && access.allowPrivate(address, port);
}

// The addresses a hop may use: every one the host has must be public (or allowed).
AgentResult<std::vector<std::string>> vetHop(const std::string& url, const WebAccess& access) {
  // Judges the URL's own text before any lookup. A private address or local name written in the
  // URL is refused here, so allowPrivate is only asked about addresses that a name resolves to.
  TRY_VOID(checkPublicHost(url));
  auto target = hostAndPort(url);
  if (!target) return common::fail(AgentError::service("that URL has no host"));
  std::vector<std::string> addresses;
  if (auto literal = literalAddress(target->host)) {
    addresses.push_back(*literal);
  } else {
    addresses = access.resolve ? access.resolve(target->host) : systemResolve(target->host);
    if (addresses.empty()) return common::fail(AgentError::service("could not find the server " + target->host));
  }
  for (const auto& address : addresses) {
    if (!mayReach(access, address, target->port)) return common::fail(AgentError::service(std::string(kPrivateRefusal)));
  }
  return addresses;
}

bool isRedirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

}  // namespace

const WebAccess& WebAccess::defaults() {
  static const WebAccess access;
  return access;
}

WebAccess configuredAccess(const Defaults& defaults) {
  WebAccess access = WebAccess::defaults();
  // The pointers lead into the local copy, so a setting changes the returned access and leaves the
  // shared defaults as they are.
  const std::pair<std::string_view, std::string*> endpoints[] = {{kSearchEndpointKey, &access.liteSearchURL},
                                                                 {kEncyclopediaSiteKey, &access.encyclopediaSite}};
  for (const auto& [key, endpoint] : endpoints) {
    const auto value = defaults.string(key);
    if (!value || value->empty()) continue;
    // Only the text of the setting is checked here, with no lookup; fetch vets the addresses when
    // a request is made. A refused setting is logged and the default kept.
    if (auto checked = checkPublicHost(*value); !checked) {
      logError(LogCategory::general, "the setting " + std::string(key) + " (" + *value + ") is not usable: " +
                                         checked.error().message + "; " + *endpoint + " is used");
      continue;
    }
    *endpoint = *value;
  }
  return access;
}

// Sends the request and follows its redirects itself, so that each new URL goes through vetHop
// before anything is sent to it.
AgentResult<WebResponse> fetch(const WebRequest& request, const WebAccess& access) {
  if (request.url.empty()) return common::fail(AgentError::service("bad URL"));
  // One deadline covers all hops, lookups included; each request gets only the time that is left.
  const auto deadline = Clock::now() + access.totalTimeout;
  WebRequest hop = request;
  std::optional<WebResponse> lastRedirect;
  // `hops` counts the redirects already followed. With maxRedirects at 3, up to four requests are
  // sent, and a redirect in the fourth answer is an error.
  for (int hops = 0;; ++hops) {
    auto vetted = vetHop(hop.url, access);
    if (!vetted) {
      // If a redirect leads to a hop that fails vetting, the caller gets the redirect answer
      // itself, with its status and Location. Only the first URL's failure is returned as an
      // error.
      if (lastRedirect) return std::move(*lastRedirect);  // the refused hop is not taken
      return common::fail(std::move(vetted).error());
    }

    WebResponse response;
    bool capped = false;
    std::atomic<bool> refusedPeer = false;
    common::http_client::Request http;
    http.method = hop.method;
    http.url = hop.url;
    http.headers = hop.headers;
    // Header names ignore case, so any spelling of the caller's User-Agent is dropped before the
    // tool's own is added.
    std::erase_if(http.headers, [](const auto& h) { return strcasecmp(h.first.c_str(), "User-Agent") == 0; });
    http.headers.emplace_back("User-Agent", std::string(kUserAgent));
    http.body = hop.body;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return common::fail(AgentError::service("the page took too long to answer"));
    http.total_timeout = left;
    http.idle_timeout = access.idleTimeout;
    http.connect_timeout = std::min(left, access.idleTimeout);
    http.pinned_addresses = *vetted;
    // Checks the peer address itself, in addition to the addresses vetted before the request.
    // These callbacks refer to locals of this turn of the loop, so they must not be called after
    // it ends.
    http.allow_connect = [&](const sockaddr* address, unsigned) {
      int port = 0;
      auto text = addressText(address, &port);
      bool ok = text && mayReach(access, *text, port);
      if (!ok) refusedPeer = true;
      return ok;
    };
    http.on_head = [&](const common::http_client::ResponseHead& head) { response.head = head; };
    http.on_body = [&](std::string_view piece) {
      // Keeps one byte more than kBodyCap, so a body longer than the cap shows that it was cut.
      // With a cap of 10, 8 bytes held and 5 arriving, 3 are added to make 11; returning false
      // then ends the transfer.
      if (response.body.size() + piece.size() > kBodyCap) {
        response.body.append(piece.substr(0, kBodyCap + 1 - response.body.size()));
        capped = true;
        return false;
      }
      response.body.append(piece);
      return true;
    };
    auto sent = common::http_client::send(http);
    // Tested before the send error, so the caller is told of the refusal and not of a failed
    // connection.
    if (refusedPeer) return common::fail(AgentError::service(std::string(kPrivateRefusal)));
    // Stopping at the cap can make send report a failure, but the page read so far is still
    // wanted. In that case the head stored by on_head is the one used.
    if (!sent && !capped) return common::fail(AgentError::service(sent.error().message));
    if (sent) response.head = sent->head;

    auto location = response.head.header("Location");
    if (!isRedirect(response.head.status) || !location) return response;
    auto next = common::http_client::resolve_url(hop.url, *location);
    if (!next) return response;
    if (hops >= access.maxRedirects) {
      return common::fail(AgentError::service("that page redirects too many times"));
    }
    long status = response.head.status;
    // A 303, or a 301 or 302 after a POST, goes on as a GET without a body, so the Content-Type
    // goes as well. 307 and 308 repeat the method and body unchanged.
    if (status == 303 || ((status == 301 || status == 302) && hop.method == "POST")) {
      hop.method = "GET";
      hop.body.clear();
      std::erase_if(hop.headers, [](const auto& h) { return strcasecmp(h.first.c_str(), "Content-Type") == 0; });
    }
    hop.url = *next;
    // Moved last, since the status and location are read from the response above.
    lastRedirect = std::move(response);
  }
}

AgentResult<std::string> readPage(const std::string& url, size_t limit, const WebAccess& access) {
  WebRequest request;
  request.url = url;
  request.headers = {{"Accept", "text/html,text/plain;q=0.9"}};
  WebResponse response = TRY(fetch(request, access));
  std::string type = common::utf8_to_lower(response.head.header("Content-Type").value_or(""));
  if (type.empty()) type = "text/html";  // an empty header says no more than a missing one
  auto has = [&](std::string_view part) { return type.find(part) != std::string::npos; };
  // Matches parts of the type, so "application/xhtml+xml" is accepted, and since it also contains
  // "html" it has its tags stripped below.
  if (!has("text") && !has("json") && !has("xml")) {
    return common::fail(AgentError::service("that link isn't a readable page (" + type + ")"));
  }
  // Ill-formed bytes are replaced first, because a body cut at the cap may end in the middle of a
  // character.
  std::string raw = common::utf8_lossy(response.body);
  std::string text;
  std::optional<std::string> recipe = has("html") ? recipeText(raw) : std::nullopt;
  if (recipe) {
    text = std::move(*recipe);
  } else {
    // Tags go before entities are decoded, so a written "&lt;b&gt;" survives as the text "<b>".
    // Tidying comes last, to trim the spaces and line breaks that both steps leave.
    text = has("html") ? tidyLines(decodeEntities(stripTags(raw))) : tidyLines(raw);
    if (text.empty()) return common::fail(AgentError::service("that page had no readable text"));
  }
  return std::string(graphemePrefix(text, limit));
}

}  // namespace halyard::WebSearch
