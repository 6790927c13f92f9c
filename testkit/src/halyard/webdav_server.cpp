/*
 * Serves a small in-memory WebDAV collection on loopback from one background thread, one
 * connection at a time. serve() accepts a connection, readRequest() parses it, answer() chooses
 * the reply, and the connection is then closed. One mutex guards the files, the request log, the
 * forced status and the stop flag, so a test can seed and inspect them while the server runs.
 */
#include "testkit/halyard/webdav_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "common/base64.h"

namespace testkit {

namespace {

const std::string kCollection = "/dav/";

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string trim(const std::string& text) {
  const auto start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return {};
  return text.substr(start, text.find_last_not_of(" \t\r") - start + 1);
}

// Each header line in extra must bring its own line break, because the blank line that ends the
// head follows it directly.
std::string reply(int status, const std::string& reason, const std::string& body = {},
                  const std::string& extra = {}) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

// Reads one request; false when the client closed or sent something unreadable.
bool readRequest(int fd, WebDavServer::Request& request) {
  std::string data;
  char buffer[4096];
  size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // The five seconds limit each wait for data, not the whole request.
    if (::poll(&p, 1, 5000) <= 0) return false;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    data.append(buffer, static_cast<size_t>(n));
  }
  const auto lineEnd = data.find("\r\n");
  const auto line = data.substr(0, lineEnd);
  const auto space1 = line.find(' ');
  const auto space2 = line.find(' ', space1 + 1);
  // Covers both searches: if the first finds nothing, space1 + 1 wraps to 0 and the second search
  // still runs harmlessly.
  if (space1 == std::string::npos || space2 == std::string::npos) return false;
  request.method = line.substr(0, space1);
  // For "GET /dav/a HTTP/1.1" the spaces are at 3 and 10, so the path starts at 4 and is 6
  // characters long.
  request.path = line.substr(space1 + 1, space2 - space1 - 1);
  size_t pos = lineEnd + 2;
  // The last header's line break sits at headEnd, so pos then passes it and the loop ends. A
  // request without headers starts past it and skips the loop.
  while (pos < headEnd) {
    const auto end = data.find("\r\n", pos);
    const auto header = data.substr(pos, end - pos);
    const auto colon = header.find(':');
    // Names are stored in lower case because the lookups use lower-case keys. A repeated header
    // keeps its last value.
    if (colon != std::string::npos) request.headers[lower(header.substr(0, colon))] = trim(header.substr(colon + 1));
    pos = end + 2;
  }
  size_t length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) length = std::stoul(it->second);
  // The reads above may already have taken in part of the body; the loop fetches what is still
  // owed. Without a Content-Length nothing more is awaited.
  request.body = data.substr(headEnd + 4);
  while (request.body.size() < length) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    request.body.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

WebDavServer::WebDavServer(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the kernel picks a free one, and getsockname() writes the choice
  // back into address.
  socklen_t size = sizeof address;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listenFd_, 16) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("WebDavServer: cannot listen on loopback");
  port_ = ntohs(address.sin_port);
  // Started last, because serve() uses the listening socket at once.
  thread_ = std::thread([this] { serve(); });
}

WebDavServer::~WebDavServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  // Joined before the descriptor is closed, since the thread still polls and accepts on it. The
  // lock is released by then, or serve() could not read the flag.
  thread_.join();
  ::close(listenFd_);
}

std::string WebDavServer::collectionURL() const {
  return "http://127.0.0.1:" + std::to_string(port_) + kCollection;
}

void WebDavServer::serve() {
  for (;;) {
    // The 100 ms timeout makes the loop look at stopping_ even when no client connects.
    pollfd p{listenFd_, POLLIN, 0};
    ::poll(&p, 1, 100);
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    if (!(p.revents & POLLIN)) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Request request;
    if (readRequest(fd, request)) {
      const auto text = answer(request);
      size_t sent = 0;
      while (sent < text.size()) {
        // send() may take only part of the text, hence the loop. MSG_NOSIGNAL turns a client that
        // hung up into an error return instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    }
    ::close(fd);
  }
}

// The request is logged before any check, so requests() also shows refused ones. A forced status
// wins over the credentials check, which in turn comes before any look at the path or method.
std::string WebDavServer::answer(const Request& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
  if (failStatus_) return reply(failStatus_, "Failing");
  const auto auth = request.headers.find("authorization");
  if (auth == request.headers.end() || auth->second != "Basic " + common::base64_encode(user_ + ":" + password_))
    return reply(401, "Unauthorized", {}, "WWW-Authenticate: Basic realm=\"dav\"\r\n");
  if (request.method == "PROPFIND") {
    if (request.path != kCollection) return reply(404, "Not Found");
    // Describes the collection itself and lists none of the stored files.
    const std::string body = R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:"><D:response><D:href>/dav/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>)";
    return reply(207, "Multi-Status", body, "Content-Type: application/xml\r\n");
  }
  // From here on the path must name something below the collection; "/dav/" alone is refused.
  if (request.path.rfind(kCollection, 0) != 0 || request.path.size() == kCollection.size())
    return reply(405, "Method Not Allowed");
  auto it = files_.find(request.path);
  if (request.method == "GET") {
    if (it == files_.end()) return reply(404, "Not Found");
    return reply(200, "OK", it->second.second, "ETag: " + it->second.first + "\r\nContent-Type: application/json\r\n");
  }
  if (request.method == "DELETE") {
    if (it == files_.end()) return reply(404, "Not Found");
    files_.erase(it);
    return reply(204, "No Content");
  }
  if (request.method == "PUT") {
    const auto ifMatch = request.headers.find("if-match");
    const auto ifNoneMatch = request.headers.find("if-none-match");
    // "If-None-Match: *" means create only, so an existing file refuses the write.
    if (ifNoneMatch != request.headers.end() && ifNoneMatch->second == "*" && it != files_.end())
      return reply(412, "Precondition Failed");
    // If-Match must equal the stored tag, quotes included; a file that does not exist matches no
    // tag.
    if (ifMatch != request.headers.end() && (it == files_.end() || it->second.first != ifMatch->second))
      return reply(412, "Precondition Failed");
    const bool created = it == files_.end();
    // The counter gives each write a new tag, even when the body is unchanged, so a client holding
    // the old tag gets 412 on its next conditional write.
    const auto tag = "\"" + std::to_string(nextTag_++) + "\"";
    files_[request.path] = {tag, request.body};
    return reply(created ? 201 : 204, created ? "Created" : "No Content", {}, "ETag: " + tag + "\r\n");
  }
  return reply(405, "Method Not Allowed");
}

// Stores a file directly, without credentials, preconditions or a log entry. It still takes a new
// tag, so it can play the part of another client's change.
void WebDavServer::put(const std::string& file, std::string body) {
  std::lock_guard lock(mutex_);
  files_[kCollection + file] = {"\"" + std::to_string(nextTag_++) + "\"", std::move(body)};
}

std::optional<std::string> WebDavServer::file(const std::string& file) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(kCollection + file);
  if (it == files_.end()) return std::nullopt;
  return it->second.second;
}

std::vector<WebDavServer::Request> WebDavServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// A nonzero status answers every later request until failWith(0) restores normal replies.
void WebDavServer::failWith(int status) {
  std::lock_guard lock(mutex_);
  failStatus_ = status;
}

}  // namespace testkit
