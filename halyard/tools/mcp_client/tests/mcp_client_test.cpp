/*
 * Runs McpClient against servers from the testkit and checks both sides of the exchange: the
 * requests as received and the values or errors handed back. The fake MCP server answers from its
 * registered tools and tool list until a test replaces the answer with a status or a raw reply.
 * Tables of cases cover the shapes a result or an error may take, and the last test uses a closed
 * port and a hung server to reach the transport's failures and cancellation.
 */
#include "halyard/tools/mcp_client/mcp_client.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "testkit/fake_mcp_server.h"
#include "testkit/hung_server.h"
#include "testkit/ports.h"

namespace halyard {
namespace {

using nlohmann::json;
using testkit::FakeHttpServer;
using testkit::FakeMcpServer;

// The default token matches a server built as FakeMcpServer("tok"). EXPECT_TRUE is used because
// ASSERT_TRUE returns void on failure and would not compile in a function that returns a client.
McpClient client(const std::string& ns, const FakeMcpServer& server, std::optional<std::string> token = "tok") {
  auto made = McpClient::make(ns, server.url(), std::move(token));
  EXPECT_TRUE(made.ok());
  return *made;
}

TEST(McpClientTest, AnAddressThatIsNotHttpFailsConstruction) {
  for (const char* bad : {"", "localhost:8765/mcp", "not a url"}) {
    auto made = McpClient::make("icloud", bad, std::nullopt);
    ASSERT_FALSE(made.ok()) << bad;
    EXPECT_EQ(made.error(), AgentError::config(std::string("bad MCP url: ") + bad));
  }
}

TEST(McpClientTest, RequestsCountTheirIdsFromOneEvenPastAFailure) {
  FakeMcpServer server("tok");
  // The 500 arrives after the client has taken id 1, so the next request must carry 2;
  // std::nullopt then puts the server back to its usual answers.
  server.answerWith(500);
  const McpClient mcp = client("icloud", server);
  EXPECT_FALSE(mcp.call("tools/list", std::nullopt).ok());
  server.answerWith(std::nullopt);
  EXPECT_TRUE(mcp.call("ping", json{{"x", 1}}).ok());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const json first = json::parse(requests[0].body);
  const json second = json::parse(requests[1].body);
  EXPECT_EQ(first, (json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}));  // no "params"
  EXPECT_EQ(second, (json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}, {"params", {{"x", 1}}}}));
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok");
  // The method turned away with the 500 is absent here, though requests() holds both.
  EXPECT_EQ(server.methods(), std::vector<std::string>{"ping"});  // no handshake before it
}

TEST(McpClientTest, WithoutATokenNoAuthorizationIsSent) {
  FakeMcpServer server("");
  const McpClient mcp = client("imessage", server, std::nullopt);
  ASSERT_TRUE(mcp.call("ping", std::nullopt).ok());
  EXPECT_EQ(server.requests()[0].header("Authorization"), "");
}

TEST(McpClientTest, ConcurrentCallsGetDistinctIds) {
  FakeMcpServer server("tok");
  const McpClient mcp = client("icloud", server);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([mcp] {
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(mcp.call("ping", std::nullopt).ok());
    });
  for (auto& thread : threads) thread.join();
  std::set<int> ids;
  for (const auto& body : server.bodies()) ids.insert(body["id"].get<int>());
  // 4 threads times 5 calls make 20 requests; 20 distinct ids running from 1 to 20 leave neither a
  // gap nor a repeat.
  EXPECT_EQ(ids.size(), 20u);
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), 20);
}

TEST(McpClientTest, ToolsAreOfferedUnderThePrefixWithSchemaDefaults) {
  FakeMcpServer server("tok");
  const json schema = {{"type", "object"}, {"properties", {{"query", {{"type", "string"}}}}}, {"required", {"query"}}};
  // Three of the six entries survive: those with a string name. "sync_status" lacks a description
  // and a schema, "odd" has both in the wrong type, and the two get the same defaults.
  server.listResult(json{{"tools",
                          {{{"name", "search_documents"}, {"description", "Search"}, {"inputSchema", schema}},
                           {{"name", "sync_status"}},
                           {{"description", "no name"}},
                           {{"name", 7}},
                           "not an object",
                           {{"name", "odd"}, {"description", 3}, {"inputSchema", "loose"}}}}});
  const McpClient mcp = client("icloud", server);
  auto tools = mcp.listTools();
  ASSERT_TRUE(tools.ok()) << tools.error().message;
  const json empty = {{"type", "object"}, {"properties", json::object()}};
  const std::vector<json> expected = {
      {{"type", "function"},
       {"function", {{"name", "icloud_search_documents"}, {"description", "Search"}, {"parameters", schema}}}},
      {{"type", "function"}, {"function", {{"name", "icloud_sync_status"}, {"description", ""}, {"parameters", empty}}}},
      {{"type", "function"}, {"function", {{"name", "icloud_odd"}, {"description", ""}, {"parameters", empty}}}},
  };
  EXPECT_EQ(*tools, expected);

  // A missing list and one that is not an array both mean no tools, not a failure.
  for (const json& result : {json::object(), json{{"tools", "none"}}}) {
    server.listResult(result);
    auto none = mcp.listTools();
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty()) << result;
  }
}

TEST(McpClientTest, ACallSendsTheUnprefixedNameAndItsArguments) {
  FakeMcpServer server("tok");
  // Filled by the handler while callTool waits for its answer, so it can be read once the call has
  // returned.
  json seen;
  server.addTool({"search_documents", "Search"}, [&](const json& arguments) {
    seen = arguments;
    FakeMcpServer::ToolReply reply;
    reply.text = "3 result(s)";
    return reply;
  });
  const McpClient mcp = client("icloud", server);
  auto result = mcp.callTool("icloud_search_documents", json{{"query", "garden"}, {"limit", 5}});
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->text, "3 result(s)");
  EXPECT_EQ(seen, (json{{"query", "garden"}, {"limit", 5}}));
  const json body = server.bodies().back();
  EXPECT_EQ(body["method"], "tools/call");
  EXPECT_EQ(body["params"]["name"], "search_documents");
  // The prefix is cut by length, not compared.
  ASSERT_TRUE(mcp.callTool("xxxxxx_search_documents", json::object()).ok());
  // "xxxxxx_" is 7 characters long like "icloud_", so the same name is left.
  EXPECT_EQ(server.bodies().back()["params"]["name"], "search_documents");
}

TEST(McpClientTest, ResultsJoinTheirTextsAndTurnImagesIntoDataAddresses) {
  // content and isError are raw json so that a case can hold wrong types, such as a string for the
  // list or the flag.
  struct Case {
    const char* what;
    json content;
    json isError;
    std::optional<std::string> text;  // nothing: the call fails with `error`
    std::vector<std::string> images;
    std::string error;
  };
  const json image = {{"type", "image"}, {"data", "QUJD"}};
  const Case cases[] = {
      {"two texts", {{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}}, false, "a\nb", {}, ""},
      {"no text parts", {image}, false, "", {"data:image/jpeg;base64,QUJD"}, ""},
      {"empty texts count",
       {{{"text", ""}}, {{"text", "x"}}, {{"text", 5}}, {{"type", "text"}}},
       false,
       "\nx",
       {},
       ""},
      {"images in order, png kept, empty data and other types skipped",
       {{{"type", "image"}, {"data", "UE5H"}, {"mimeType", "image/png"}},
        {{"type", "image"}, {"data", ""}},
        {{"type", "Image"}, {"data", "eHl6"}},
        {{"type", "image"}, {"data", "QUJD"}, {"mimeType", 4}}},
       false,
       "",
       {"data:image/png;base64,UE5H", "data:image/jpeg;base64,QUJD"},
       ""},
      {"content not a list", "text", false, "", {}, ""},
      {"error flag with text", {{{"type", "text"}, {"text", "error: no chunk with id 9"}}}, true, std::nullopt, {},
       "error: no chunk with id 9"},
      {"error flag without text", {image}, true, std::nullopt, {}, "tool reported an error"},
      {"the string true is no flag", {{{"type", "text"}, {"text", "fine"}}}, "true", "fine", {}, ""},
      {"null flag", json::array(), nullptr, "", {}, ""},
  };
  FakeMcpServer server("tok");
  // The handler is registered once and looks through this pointer at each call, so it must be set
  // before the call; since calls block, it does not move while a reply is being built.
  const Case* current = nullptr;
  server.addTool({"get", ""}, [&](const json&) { return FakeMcpServer::ToolReply::parts(current->content, current->isError); });
  const McpClient mcp = client("icloud", server);
  for (const Case& c : cases) {
    current = &c;
    auto result = mcp.callTool("icloud_get", json::object());
    if (c.text) {
      ASSERT_TRUE(result.ok()) << c.what << ": " << result.error().message;
      EXPECT_EQ(result->text, *c.text) << c.what;
      EXPECT_EQ(result->imageDataURIs, c.images) << c.what;
      // Sends a second request for the same case, holding the text-only call to the same joined
      // text.
      EXPECT_EQ(*mcp.callToolText("icloud_get", json::object()), *c.text) << c.what;
    } else {
      ASSERT_FALSE(result.ok()) << c.what;
      EXPECT_EQ(result.error(), CallError(AgentError::service(c.error))) << c.what;
    }
  }
}

TEST(McpClientTest, ServiceFailuresCarryTheNamespace) {
  struct Case {
    const char* what;
    FakeHttpServer::Reply reply;
    CallError::Kind kind;
    std::string message;  // empty: only the kind is checked
  };
  // A message that is missing or is the number 42 gives way to the word "error"; the code beside
  // it is not passed on.
  const Case cases[] = {
      {"a 500 whose body is not read", {500, "<html>oops</html>"}, CallError::Kind::service, "imessage MCP HTTP 500"},
      {"a 204", {204, ""}, CallError::Kind::malformed, ""},
      {"an error with a message",
       {200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: x"}})"},
       CallError::Kind::service,
       "imessage MCP: method not found: x"},
      {"an error without a message", {200, R"({"error":{"code":-32000}})"}, CallError::Kind::service,
       "imessage MCP: error"},
      {"a message that is not text", {200, R"({"error":{"message":42}})"}, CallError::Kind::service,
       "imessage MCP: error"},
      {"JSON that is no object", {200, "[1,2]"}, CallError::Kind::service, "imessage MCP: non-JSON response"},
      {"a body that is not JSON", {200, "<html>"}, CallError::Kind::malformed, ""},
  };
  FakeMcpServer server("tok");
  const McpClient mcp = client("imessage", server);
  for (const Case& c : cases) {
    server.answerRaw(c.reply);
    auto result = mcp.call("tools/list", std::nullopt);
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error().kind, c.kind) << c.what << ": " << result.error().message;
    // A parse failure carries the parser's own wording, which is left unpinned; the kind is
    // enough.
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message, c.message) << c.what;
    }
  }
}

TEST(McpClientTest, OddButValidAnswersGiveAnEmptyResult) {
  FakeMcpServer server("tok");
  const McpClient mcp = client("icloud", server);
  // In the last body error is a string, not an object, so it does not count and the result {"a":1}
  // comes through; the others have no object under result and give {}.
  for (const char* body : {R"({"result":null})", R"({"result":[1]})", R"({"id":1})", R"({"error":"x","result":{"a":1}})"}) {
    server.answerRaw(FakeHttpServer::Reply(200, body));
    auto result = mcp.call("ping", std::nullopt);
    ASSERT_TRUE(result.ok()) << body;
    const json expected = std::string(body).find("\"a\"") != std::string::npos ? json{{"a", 1}} : json::object();
    EXPECT_EQ(*result, expected) << body;
  }
}

TEST(McpClientTest, AWrongTokenIsTheServicesRefusal) {
  FakeMcpServer server("right");
  // The client does not compare tokens itself: the server answers the wrong one with 401, which
  // comes back as a status outside 200-299.
  const McpClient mcp = client("icloud", server, "wrong");
  auto result = mcp.listTools();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), CallError(AgentError::service("icloud MCP HTTP 401")));
}

TEST(McpClientTest, AnAnswerPastTheCapFailsWithAMessage) {
  FakeMcpServer server("tok");
  // One byte past the cap of 16 * 1,048,576 = 16,777,216. Spaces alone are not JSON either, so the
  // exact error shows that the size stopped the call before parsing could.
  server.answerRaw(FakeHttpServer::Reply(200, std::string(McpClient::kMaxResponseBytes + 1, ' ')));
  auto result = client("icloud", server).call("ping", std::nullopt);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), CallError(AgentError::service("icloud MCP: response longer than 16 MiB")));
}

TEST(McpClientTest, TransportFailuresAndCancellationPassThrough) {
  // make checks the address and does not connect, so it succeeds; the refusal shows up at the
  // first request.
  auto refused = McpClient::make("icloud", "http://127.0.0.1:" + std::to_string(testkit::closed_port()) + "/mcp", "t");
  ASSERT_TRUE(refused.ok());
  auto failed = refused->listTools();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, CallError::Kind::transport);
  EXPECT_FALSE(failed.error().message.empty());

  testkit::HungServer hung;
  auto silent = McpClient::make("icloud", hung.base_url() + "/mcp", std::nullopt);
  ASSERT_TRUE(silent.ok());
  common::CancelFlag cancel;
  // The lambda holds a copy of the flag, so cancelling the copy has to reach the original passed
  // to callTool. 50 ms is far below the 60-second idle limit, so the flag and not the timeout ends
  // the call.
  std::thread stopper([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.cancel();
  });
  auto stopped = silent->callTool("icloud_sync_status", json::object(), &cancel);
  // Joined ahead of the assertions: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  stopper.join();
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().isCancelled());
}

}  // namespace
}  // namespace halyard
