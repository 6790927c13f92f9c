#pragma once
// Two local servers for the web tool's tests: "pub.example" stands for a public site (the only
// private address and port the tool may reach), the other for something on this machine that
// it must never reach.

#include <atomic>
#include <string>

#include "halyard/tools/web/web_access.h"
#include "testkit/fake_http_server.h"

namespace halyard::WebSearch {

class WebFixture {
 public:
  testkit::FakeHttpServer pub;
  testkit::FakeHttpServer other;
  WebAccess access;
  std::atomic<int> resolved{0};

  WebFixture() {
    access.resolve = [this](const std::string& host) -> std::vector<std::string> {
      ++resolved;
      if (host == "pub.example" || host == "sneaky.example") return {"127.0.0.1"};
      return {};
    };
    access.allowPrivate = [this](std::string_view address, int port) {
      return address == "127.0.0.1" && port == pub.port();
    };
  }

  std::string pubURL(const std::string& path) const { return "http://pub.example:" + std::to_string(pub.port()) + path; }

  static testkit::FakeHttpServer::Reply html(std::string body, int status = 200) {
    testkit::FakeHttpServer::Reply reply(status, std::move(body));
    reply.content_type = "text/html; charset=utf-8";
    return reply;
  }
  static testkit::FakeHttpServer::Reply redirect(std::string to, int status = 302) {
    auto reply = html("<p>moved</p>", status);
    reply.headers["Location"] = std::move(to);
    return reply;
  }
};

}  // namespace halyard::WebSearch
