#include "common/http/client.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "common/url_policy.h"

namespace common::http_client {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensureCurl() { static CurlGlobal global; }

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::string urlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

// The address parsed, with an http or https scheme; nothing otherwise.
UrlHandle parseUrl(const std::string& text, const std::string* base = nullptr) {
  UrlHandle url(curl_url());
  if (!url) return nullptr;
  if (base != nullptr && curl_url_set(url.get(), CURLUPART_URL, base->c_str(), 0) != CURLUE_OK) return nullptr;
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return nullptr;
  const std::string scheme = urlPart(url.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") return nullptr;
  if (urlPart(url.get(), CURLUPART_HOST).empty()) return nullptr;
  return url;
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one transfer (one hop) collects, shared with libcurl's callbacks.
struct Transfer {
  Transfer(const Request& r, const CancelFlag* c, bool follow) : request(r), cancel(c), mayFollow(follow) {}

  const Request& request;
  const CancelFlag* cancel;
  bool mayFollow;  // a redirect answer of this hop will be followed, not returned

  CURL* easy = nullptr;
  ResponseHead head;
  std::string body;
  bool headSeen = false;
  bool following = false;  // this hop's answer is a redirect to follow: its body is dropped
  bool interim = false;    // the head being read is a 1xx answer, another one follows

  curl_off_t lastMoved = -1;
  SteadyClock::time_point lastMove = SteadyClock::now();
  enum class Stop { none, idle, cancelled, byBody, tooLarge } stop = Stop::none;

  std::optional<std::string> location() const { return head.header("Location"); }

  bool toldToStop() const {
    return (cancel != nullptr && cancel->cancelled()) || (request.interrupted && request.interrupted());
  }

  // A collected body that announces more than it may hold is refused on its headers alone.
  bool announcesTooMuch() const {
    if (following || request.on_body || request.method == "HEAD") return false;
    const auto length = head.header("Content-Length");
    if (!length) return false;
    char* end = nullptr;
    const unsigned long long announced = std::strtoull(length->c_str(), &end, 10);
    return end != length->c_str() && *end == '\0' && announced > request.max_body_bytes;
  }

  // Status and headers are complete once the body starts or the transfer ends.
  void finishHead() {
    if (headSeen) return;
    headSeen = true;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.status);
    following = mayFollow && isRedirectStatus(head.status) && location().has_value();
    if (!following && request.on_head) request.on_head(head);
  }
};

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t.head.headers.clear();  // an interim answer (100 Continue) or a new response
    const size_t space = line.find(' ');
    t.interim = space != std::string_view::npos && line.substr(space + 1).starts_with("1");
    return length;
  }
  if (line.empty()) {
    // The end of an answer's head: the final one's is complete here, before any of its body.
    if (t.interim) return length;
    t.finishHead();
    if (t.announcesTooMuch()) {
      t.stop = Transfer::Stop::tooLarge;
      return 0;
    }
    return length;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t.head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return length;
}

size_t onBodyPiece(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  t.finishHead();
  if (t.following) return length;
  // Large reads can bring the rest of a body between two progress calls: a cancelled transfer
  // takes no further piece.
  if (t.toldToStop()) {
    t.stop = Transfer::Stop::cancelled;
    return 0;
  }
  const std::string_view piece(data, length);
  if (t.request.on_body) {
    if (t.request.on_body(piece)) return length;
    t.stop = Transfer::Stop::byBody;
    return 0;
  }
  if (t.body.size() + length > t.request.max_body_bytes) {
    t.stop = Transfer::Stop::tooLarge;
    return 0;
  }
  t.body.append(piece);
  return length;
}

int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.toldToStop()) {
    t.stop = Transfer::Stop::cancelled;
    return 1;
  }
  const auto now = SteadyClock::now();
  if (downloaded + uploaded != t.lastMoved) {
    t.lastMoved = downloaded + uploaded;
    t.lastMove = now;
  } else if (t.request.idle_timeout && now - t.lastMove >= *t.request.idle_timeout) {
    t.stop = Transfer::Stop::idle;
    return 1;
  }
  return 0;
}

curl_socket_t openCheckedSocket(void* user, curlsocktype, struct curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  if (!t.request.allow_connect(&address->addr, address->addrlen)) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype, address->protocol);
}

Error error(Error::Kind kind, std::string message) { return Error{kind, std::move(message)}; }

Error stopError(CURLcode code, const Transfer& t, const char* detail) {
  using Kind = Error::Kind;
  std::string text = detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(code));
  switch (t.stop) {
    case Transfer::Stop::idle:
      return error(Kind::timedOut, "no data moved for " + std::to_string(t.request.idle_timeout->count()) + " ms");
    case Transfer::Stop::cancelled:
      return error(Kind::cancelled, "cancelled");
    case Transfer::Stop::byBody:
      return error(Kind::cancelled, "stopped by the body's reader");
    case Transfer::Stop::tooLarge:
      return error(Kind::bodyTooLarge,
                   "the answer is longer than " + std::to_string(t.request.max_body_bytes) + " bytes");
    case Transfer::Stop::none:
      break;
  }
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return error(Kind::invalidURL, text);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return error(Kind::cannotFindHost, text);
    case CURLE_COULDNT_CONNECT:
      return error(Kind::cannotConnect, text);
    case CURLE_OPERATION_TIMEDOUT:
      return error(Kind::timedOut, text);
    default:
      return error(Kind::other, text);
  }
}

Error transferError(CURLcode code, const Transfer& t, const char* detail) {
  Error failure = stopError(code, t, detail);
  curl_off_t connectedUs = 0;
  curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connectedUs);
  failure.connected = connectedUs > 0;
  return failure;
}

// Set in full every time a caller chose: an empty proxy keeps libcurl from reading the
// environment itself. Loopback and checked peers go direct whatever was chosen.
void setProxy(CURL* e, const Request& request, const std::string& host) {
  if (request.proxy) curl_easy_setopt(e, CURLOPT_PROXY, request.proxy->c_str());
  if (request.no_proxy) curl_easy_setopt(e, CURLOPT_NOPROXY, request.no_proxy->c_str());
  const bool checkedPeer = !request.pinned_addresses.empty() || request.allow_connect;
  if (common::is_loopback_host(host) || checkedPeer) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
}

struct Hop {
  std::string method;
  std::string url;
  bool sendBody = true;
};

common::Result<Transfer, Error> runHop(const Request& request, const Hop& hop, bool mayFollow,
                                           const CancelFlag* cancel,
                                           std::optional<SteadyClock::time_point> deadline) {
  UrlHandle parsed = parseUrl(hop.url);
  if (!parsed) return common::fail(error(Error::Kind::invalidURL, "not an http or https address: " + hop.url));
  const std::string host = urlPart(parsed.get(), CURLUPART_HOST);

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return common::fail(error(Error::Kind::other, "could not start a transfer"));
  Transfer t(request, cancel, mayFollow);
  t.easy = easy.get();
  t.head.url = hop.url;

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto addHeader = [&](const std::string& line) { headers.reset(curl_slist_append(headers.release(), line.c_str())); };
  for (const auto& [name, value] : request.headers) addHeader(value.empty() ? name + ";" : name + ": " + value);
  addHeader("Expect:");  // no 100-continue round trip before a large body

  CURL* e = easy.get();
  char detail[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  setProxy(e, request, host);
  std::unique_ptr<curl_slist, ListDeleter> pins;
  if (!request.pinned_addresses.empty()) {
    std::string port = urlPart(parsed.get(), CURLUPART_PORT);
    if (port.empty()) port = urlPart(parsed.get(), CURLUPART_SCHEME) == "https" ? "443" : "80";
    std::string bareHost = host;
    if (bareHost.size() >= 2 && bareHost.front() == '[') bareHost = bareHost.substr(1, bareHost.size() - 2);
    std::string entry = bareHost + ":" + port + ":";
    for (size_t i = 0; i < request.pinned_addresses.size(); ++i) {
      const auto& address = request.pinned_addresses[i];
      entry += (i ? "," : "") + (address.find(':') != std::string::npos ? "[" + address + "]" : address);
    }
    pins.reset(curl_slist_append(nullptr, entry.c_str()));
    curl_easy_setopt(e, CURLOPT_RESOLVE, pins.get());
  }
  if (request.allow_connect) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, openCheckedSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  }

  const bool withBody = hop.sendBody && (!request.body.empty() || hop.method == "POST" || hop.method == "PUT");
  if (hop.method == "GET" && !withBody) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (withBody) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (hop.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  long connectMs = static_cast<long>(request.connect_timeout.count());
  if (deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
    if (left <= 0) return common::fail(error(Error::Kind::timedOut, "the time limit passed"));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    connectMs = std::min<long>(connectMs, static_cast<long>(left));
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(connectMs, 1));

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  if (request.receive_buffer_bytes > 0)
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(request.receive_buffer_bytes));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBodyPiece);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

  if (cancel != nullptr && cancel->cancelled()) return common::fail(error(Error::Kind::cancelled, "cancelled"));
  const CURLcode code = curl_easy_perform(e);
  if (code != CURLE_OK) return common::fail(transferError(code, t, detail));
  t.finishHead();
  t.easy = nullptr;
  return t;
}

}  // namespace

std::optional<std::string> ResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  }
  return std::nullopt;
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view location) {
  const std::string baseText(base);
  UrlHandle resolved = parseUrl(std::string(location), &baseText);
  if (!resolved) return std::nullopt;
  return urlPart(resolved.get(), CURLUPART_URL);
}

bool is_http_url(std::string_view text) { return parseUrl(std::string(text)) != nullptr; }

common::Result<void, Error> connect_only(const Request& request) {
  ensureCurl();
  UrlHandle parsed = parseUrl(request.url);
  if (!parsed) return common::fail(error(Error::Kind::invalidURL, "not an http or https address: " + request.url));
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return common::fail(error(Error::Kind::other, "could not start a transfer"));
  CURL* e = easy.get();
  char detail[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(static_cast<long>(request.connect_timeout.count()), 1));
  setProxy(e, request, urlPart(parsed.get(), CURLUPART_HOST));
  const CURLcode code = curl_easy_perform(e);
  if (code == CURLE_OK) return {};
  const Request none;
  Transfer t(none, nullptr, false);
  t.easy = e;
  return common::fail(transferError(code, t, detail));
}

Result send(const Request& request, const CancelFlag* cancel) {
  ensureCurl();
  std::optional<SteadyClock::time_point> deadline;
  if (request.total_timeout) deadline = SteadyClock::now() + *request.total_timeout;

  Hop hop{request.method, request.url, true};
  for (int followed = 0;; ++followed) {
    auto done = runHop(request, hop, request.max_redirects > 0, cancel, deadline);
    if (!done.ok()) return common::fail(std::move(done).error());
    Transfer& t = *done;
    if (!t.following) return Response{std::move(t.head), std::move(t.body)};
    if (followed >= request.max_redirects)
      return common::fail(
          error(Error::Kind::tooManyRedirects, "more than " + std::to_string(request.max_redirects) + " redirects"));
    UrlHandle next = parseUrl(*t.location(), &hop.url);
    if (!next) return common::fail(error(Error::Kind::invalidURL, "a redirect to an unusable address: " + *t.location()));
    const std::string to = urlPart(next.get(), CURLUPART_URL);
    if (request.on_redirect && !request.on_redirect(t.head, to))
      return common::fail(error(Error::Kind::redirectRefused, "the redirect to " + to + " was refused"));
    const bool toGet = t.head.status == 303 || ((t.head.status == 301 || t.head.status == 302) && hop.method == "POST");
    if (toGet) hop = Hop{"GET", to, false};
    else hop.url = to;
  }
}

}  // namespace common::http_client
