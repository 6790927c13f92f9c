#pragma once
// A WebDAV collection on 127.0.0.1 with a free port, for tests of the rendezvous store: GET,
// PUT, DELETE and a Depth 0 PROPFIND of the collection, strong ETags, If-Match and
// If-None-Match: *, and HTTP Basic authentication. Files live in memory; every request is
// recorded. One connection at a time, each closed after its answer.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

class WebDavServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  // Serves the collection "/dav/" to that user and password.
  WebDavServer(std::string user, std::string password);
  ~WebDavServer();
  WebDavServer(const WebDavServer&) = delete;
  WebDavServer& operator=(const WebDavServer&) = delete;

  // "http://127.0.0.1:<port>/dav/"
  std::string collectionURL() const;
  // A file of the collection as another client wrote it ("peer-phone.json"), with a fresh tag.
  void put(const std::string& file, std::string body);
  std::optional<std::string> file(const std::string& file) const;
  std::vector<Request> requests() const;
  // Answers every request with this status until cleared (0).
  void failWith(int status);

 private:
  void serve();
  std::string answer(const Request& request);

  std::string user_, password_;
  int listenFd_ = -1;
  int port_ = 0;
  bool stopping_ = false;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<std::string, std::string>> files_;  // path -> (etag, body)
  std::vector<Request> requests_;
  int failStatus_ = 0;
  long nextTag_ = 1;
};

}  // namespace testkit
