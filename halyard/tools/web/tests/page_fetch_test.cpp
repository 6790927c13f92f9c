/*
 * Runs fetch and readPage against the fixture's two local servers and checks which addresses get a
 * connection, how redirects are followed, where a body is cut and how content types become text.
 * Answers come from handlers registered per path, and the servers' request logs show what was
 * really sent. GoogleTest builds a new fixture for each test, so those logs start empty and the
 * request counts hold.
 */
#include <gtest/gtest.h>

#include "halyard/tools/web/web_access.h"
#include "web_fixture.h"

namespace halyard::WebSearch {
namespace {

using Reply = testkit::FakeHttpServer::Reply;
using Request = testkit::FakeHttpServer::Request;

class PageFetchTest : public ::testing::Test, public WebFixture {};

TEST_F(PageFetchTest, RedirectsToPrivateAddressesAreRefusedAtThatHop) {
  other.on("GET", "/", [](const Request&) { return html("<p>secret</p>"); });
  const std::string targets[] = {
      "http://10.1.2.3/x",
      "http://127.0.0.1:" + std::to_string(other.port()) + "/",
      "http://2130706433/",
      "http://[::ffff:127.0.0.1]/",
      "http://sneaky.example:" + std::to_string(other.port()) + "/",
  };
  for (const auto& target : targets) {
    // Registered anew for each target, so the latest handler for "/hop" has to win. The captured
    // reference stays valid because the targets array outlives the loop.
    pub.on("GET", "/hop", [&](const Request&) { return redirect(target); });
    auto response = fetch({"GET", pubURL("/hop"), {}, {}}, access);
    ASSERT_TRUE(response.ok()) << target << ": " << response.error().message;
    // A refused hop is not an error: the caller gets the redirect reply itself, so readPage
    // returns that reply's own text, "moved".
    EXPECT_EQ(response->head.status, 302) << target;
    EXPECT_EQ(response->body, "<p>moved</p>");
    EXPECT_EQ(readPage(pubURL("/hop"), 100, access).value_or("?"), "moved") << target;
  }
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(PageFetchTest, NamesThatResolveToPrivateAddressesAreRefused) {
  other.on("GET", "/", [](const Request&) { return html("<p>secret</p>"); });
  auto response = fetch({"GET", "http://sneaky.example:" + std::to_string(other.port()) + "/", {}, {}}, access);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().message, kPrivateRefusal);
  // The fixture resolves this name to an empty list, which must give a different message from a
  // refusal.
  auto unknown = fetch({"GET", "http://nowhere.example/", {}, {}}, access);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "could not find the server nowhere.example");

  // The address connected is judged again: an answer that changes between the look-up and the
  // connection is caught there.
  std::atomic<int> asked = 0;
  WebAccess rebinding = access;
  // True for the first question only: the look-up passes (asked goes from 0 to 1) and the check at
  // connection time gets false.
  rebinding.allowPrivate = [&](std::string_view, int) { return asked++ == 0; };
  pub.on("GET", "/", [](const Request&) { return html("<p>hi</p>"); });
  auto caught = fetch({"GET", pubURL("/"), {}, {}}, rebinding);
  ASSERT_FALSE(caught.ok());
  EXPECT_EQ(caught.error().message, kPrivateRefusal);
  EXPECT_TRUE(other.requests().empty());
  // The refusal has to come before any request is written, so even the server that was looked up
  // sees nothing.
  EXPECT_TRUE(pub.requests().empty());
}

TEST_F(PageFetchTest, PublicRedirectsAreFollowedWithoutCookiesUpToTen) {
  pub.on("GET", "/start", [](const Request&) {
    auto reply = redirect("/final");
    reply.headers["Set-Cookie"] = "session=1; Path=/";
    return reply;
  });
  pub.on("GET", "/final", [](const Request&) { return html("<h1>Landed</h1><p>here</p>"); });
  EXPECT_EQ(readPage(pubURL("/start"), 100, access).value_or("?"), "Landed\nhere");
  auto requests = pub.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The cookie set by "/start" must not travel to the next hop.
  EXPECT_EQ(requests[1].header("Cookie"), "");
  EXPECT_EQ(requests[1].header("User-Agent"), kUserAgent);
  EXPECT_EQ(requests[1].header("Accept"), "text/html,text/plain;q=0.9");

  pub.on("GET", "/loop", [](const Request&) { return redirect("/loop"); });
  auto looped = fetch({"GET", pubURL("/loop"), {}, {}}, access);
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.error().message, "that page redirects too many times");
  // Two requests from the first part, then the first "/loop" request and ten followed redirects: 2
  // + 1 + 10 = 13.
  EXPECT_EQ(pub.requests().size(), 2u + 11u);
}

TEST_F(PageFetchTest, BodiesStopJustPastFourMebibytes) {
  pub.on("GET", "/big", [](const Request&) {
    Reply reply(200, "");
    reply.content_type = "text/plain";
    for (int i = 0; i < 10; ++i) reply.chunks.push_back({std::string(1 << 20, 'a'), {}});
    return reply;
  });
  auto response = fetch({"GET", pubURL("/big"), {}, {}}, access);
  ASSERT_TRUE(response.ok()) << response.error().message;
  // Ten chunks of 1 MiB are offered; reading stops at 4 * 1,048,576 + 1 bytes.
  EXPECT_EQ(response->body.size(), 4'194'305u);

  // A character cut at the end reads as U+FFFD.
  pub.on("GET", "/cut", [](const Request&) {
    // The cap of 4,194,305 bytes keeps the b's and only the first byte, C3, of the two-byte
    // character.
    Reply reply(200, std::string(4'194'304, 'b') + "\xC3\xA9 tail");
    reply.content_type = "text/plain";
    return reply;
  });
  auto text = readPage(pubURL("/cut"), 10'000'000, access);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->substr(text->size() - 3), "\xEF\xBF\xBD");
}

TEST_F(PageFetchTest, ContentTypesDecideHowAPageIsRead) {
  // A missing type is read as HTML, JSON is only trimmed and keeps its tags, and a 404 page still
  // gives its text. The charset parameter does not alter decoding: the lone byte E9 is ill-formed
  // UTF-8 and becomes U+FFFD.
  const struct {
    const char* type;
    const char* body;
    int status;
    std::string result;
  } cases[] = {
      {"application/pdf", "%PDF", 200, "error: that link isn't a readable page (application/pdf)"},
      {"application/json", "  {\"a\": \"<b>x</b>\"}\n\n", 200, "{\"a\": \"<b>x</b>\"}"},
      {"", "<p>no&amp;type</p>", 200, "no&type"},
      {"text/html", "<h1>Not found</h1>", 404, "Not found"},
      {"text/html", "<script>only()</script><style>p{}</style>", 200, "error: that page had no readable text"},
      {"text/plain; charset=iso-8859-1", "caf\xE9", 200, "caf\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    pub.on("GET", "/page", [&](const Request&) {
      Reply reply(c.status, c.body);
      reply.content_type = c.type;
      return reply;
    });
    auto text = readPage(pubURL("/page"), 6000, access);
    EXPECT_EQ(text.ok() ? *text : "error: " + text.error().message, c.result) << c.type;
  }
  pub.on("GET", "/long", [](const Request&) { return html(std::string(10'000, 'x')); });
  EXPECT_EQ(readPage(pubURL("/long"), 6000, access).value_or(""), std::string(6000, 'x'));
}

}  // namespace
}  // namespace halyard::WebSearch
