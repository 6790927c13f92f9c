// Which hosts and addresses the web tool may reach.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "common/unicode_case.h"
#include "halyard/tools/web/web_access.h"

namespace halyard::WebSearch {

namespace {

// Lets a unique_ptr own a curl URL handle, so checkPublicHost frees it on each of its early
// returns.
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// A failed lookup and a missing part both come back empty. curl allocates the text, so it is
// copied and then given back with curl_free.
std::string urlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool privateV4(uint32_t a) {  // host byte order
  auto in = [&](uint32_t network, int bits) { return (a >> (32 - bits)) == (network >> (32 - bits)); };
  return in(0x00000000, 8) ||    // 0.0.0.0/8 ("this network")
         in(0x0A000000, 8) ||    // 10.0.0.0/8
         in(0x64400000, 10) ||   // 100.64.0.0/10 (carrier-grade NAT)
         in(0x7F000000, 8) ||    // 127.0.0.0/8
         in(0xA9FE0000, 16) ||   // 169.254.0.0/16 (link-local)
         in(0xAC100000, 12) ||   // 172.16.0.0/12
         in(0xC0A80000, 16) ||   // 192.168.0.0/16
         in(0xC6120000, 15) ||   // 198.18.0.0/15 (benchmarking)
         in(0xE0000000, 4) ||    // 224.0.0.0/4 (multicast)
         in(0xF0000000, 4);      // 240.0.0.0/4 and 255.255.255.255
}

bool privateV6(const in6_addr& v6) {
  const uint8_t* b = v6.s6_addr;
  auto zeros = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      if (b[i] != 0) return false;
    }
    return true;
  };
  // Joins the last four bytes into the host-order number that privateV4 expects.
  auto v4At12 = [&] { return (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15]; };
  if (zeros(0, 16)) return true;                                    // ::
  if (zeros(0, 15) && b[15] == 1) return true;                      // ::1
  // The whole mapped range is refused, whatever IPv4 address it holds, unlike the IPv4-compatible
  // form below, which is judged by the address inside.
  if (zeros(0, 10) && b[10] == 0xFF && b[11] == 0xFF) return true;  // ::ffff:0:0/96, mapped IPv4
  if (zeros(0, 8) && b[8] == 0xFF && b[9] == 0xFF && b[10] == 0 && b[11] == 0) return true;  // ::ffff:0:0:0/96
  if (zeros(0, 12)) return privateV4(v4At12());                     // IPv4-compatible ::a.b.c.d
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && zeros(4, 12)) return true;  // 64:ff9b::/96
  if ((b[0] & 0xFE) == 0xFC) return true;                           // fc00::/7
  // The mask keeps the top two bits of the second byte, so fe80 to febf match.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;           // fe80::/10
  if (b[0] == 0xFF) return true;                                    // ff00::/8
  return false;
}

std::string stripHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return std::string(host);
}

}  // namespace

std::optional<std::string> literalAddress(std::string_view host) {
  std::string bare = stripHost(host);
  if (bare.empty()) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {0};
  if (bare.find(':') != std::string::npos) {
    in6_addr v6{};
    // inet_pton takes no zone, so "fe80::1%eth0" is read as "fe80::1".
    std::string withoutZone = bare.substr(0, bare.find('%'));
    if (inet_pton(AF_INET6, withoutZone.c_str(), &v6) != 1) return std::nullopt;
    inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::string(text);
  }
  // inet_aton reads the forms the resolver accepts: 1 to 4 parts, each decimal, octal or hex.
  for (char c : bare) {
    // Some versions of inet_aton ignore text after a space, so other characters are turned down
    // first. A name such as "cafe" passes this filter, and inet_aton then rejects it.
    bool allowed = (c >= '0' && c <= '9') || c == '.' || c == 'x' || c == 'X' || (c >= 'a' && c <= 'f') ||
                   (c >= 'A' && c <= 'F');
    if (!allowed) return std::nullopt;
  }
  in_addr v4{};
  if (inet_aton(bare.c_str(), &v4) == 0) return std::nullopt;
  inet_ntop(AF_INET, &v4, text, sizeof text);
  return std::string(text);
}

bool isPrivateIP(std::string_view address) {
  std::string text(address);
  in_addr v4{};
  // inet_pton takes only four decimal parts, so shortened or hex forms must go through
  // literalAddress first.
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return privateV4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return privateV6(v6);
  return false;
}

// False for a name as well, so false does not mean public: a name still has to be resolved and its
// addresses checked, as vetHop does.
bool isPrivateAddress(std::string_view host) {
  auto literal = literalAddress(host);
  return literal && isPrivateIP(*literal);
}

AgentResult<void> checkPublicHost(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  std::string text(url);
  // The flag lets URLs with schemes curl doesn't support parse too, so they fail on the scheme
  // below and not as a URL without a host.
  bool parses = parsed && curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  std::string scheme = parses ? urlPart(parsed.get(), CURLUPART_SCHEME) : text.substr(0, text.find(':'));
  scheme = common::utf8_to_lower(scheme);
  if (scheme != "http" && scheme != "https") {
    return common::fail(AgentError::service("only web pages can be opened"));
  }
  // curl reads "http:///path" as the host "path"; what follows "//" directly is the host or nothing.
  size_t authority = text.find("://");
  bool emptyAuthority = authority != std::string::npos &&
                        (authority + 3 >= text.size() || std::string_view("/?#").find(text[authority + 3]) != std::string_view::npos);
  std::string host = parses && !emptyAuthority ? common::utf8_to_lower(urlPart(parsed.get(), CURLUPART_HOST)) : "";
  if (host.empty()) return common::fail(AgentError::service("that URL has no host"));
  std::string name = stripHost(host);
  // The suffixes carry their dot, so "mylocal" is not taken for a ".local" name. Trailing dots are
  // already gone, so "localhost." matches.
  if (name == "localhost" || endsWith(name, ".localhost") || endsWith(name, ".local") ||
      endsWith(name, ".internal") || isPrivateAddress(host)) {
    return common::fail(AgentError::service(std::string(kPrivateRefusal)));
  }
  return {};
}

}  // namespace halyard::WebSearch
