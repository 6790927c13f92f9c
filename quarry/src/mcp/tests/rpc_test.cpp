/*
 * Pins the exact JSON text the server gives for protocol messages: dispatch, version negotiation,
 * the tool list and the error envelopes. The tests on the fixture hand over one message as text;
 * it is parsed, passed to a server built on first use, and the reply is compared as compact text
 * or member by member. The last test calls the parsing and envelope functions directly, with no
 * server or index. Expected strings list members in name order because nlohmann's default object
 * type keeps its keys sorted, so exact comparison holds whatever order a request used.
 */
#include <gtest/gtest.h>

#include "mcp_fixture.h"
#include "quarry/mcp/tools.h"

namespace quarry::mcp::testing {
namespace {

class RpcTest : public McpFixture {};

TEST_F(RpcTest, DispatchTable) {
  struct Case {
    const char* request;
    const char* reply;
  };
  // Method and tool names are case-sensitive: "Ping" is an unknown method (-32601),
  // "Search_documents" an unknown tool (-32602). A tool name that is absent or not a string reads
  // as empty, which is why those messages stop right after the colon and space.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"ping","params":[1]})",
       R"({"id":"a","jsonrpc":"2.0","result":{}})"},
      {R"({"id":{"z":1,"a":[true]},"method":"ping"})",
       R"({"id":{"a":[true],"z":1},"jsonrpc":"2.0","result":{}})"},
      {R"({"id":1.5,"method":"ping"})", R"({"id":1.5,"jsonrpc":"2.0","result":{}})"},
      // Integers of 64 bits come back exactly; a larger number could not, and is refused.
      {R"({"id":18446744073709551615,"method":"ping"})",
       R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":-9223372036854775808,"method":"ping"})",
       R"({"id":-9223372036854775808,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":123456789012345678901234567890,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid request: the id is a number too large to echo exactly; use a )"
       R"(string or an integer of at most 64 bits"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":false,"method":"ping"})", R"({"id":false,"jsonrpc":"2.0","result":{}})"},
      // Notifications: no id or a null id.
      {R"({"jsonrpc":"2.0","method":"ping"})", "<none>"},
      {R"({"id":null,"method":"ping"})", "<none>"},
      {R"({"method":"notifications/initialized"})", "<none>"},
      {R"({"method":"tools/call","params":{"name":"sync_status"}})", "<none>"},
      // Batches and values that are not objects are refused, not dropped.
      {R"([{"id":1,"method":"ping"},{"id":2,"method":"ping"}])",
       R"({"error":{"code":-32600,"message":"batches are not supported: send one request per message"},"id":null,"jsonrpc":"2.0"})"},
      {"[]",
       R"({"error":{"code":-32600,"message":"batches are not supported: send one request per message"},"id":null,"jsonrpc":"2.0"})"},
      {"5", R"({"error":{"code":-32600,"message":"invalid request: not a JSON object"},"id":null,"jsonrpc":"2.0"})"},
      {"null", R"({"error":{"code":-32600,"message":"invalid request: not a JSON object"},"id":null,"jsonrpc":"2.0"})"},
      {R"("ping")", R"({"error":{"code":-32600,"message":"invalid request: not a JSON object"},"id":null,"jsonrpc":"2.0"})"},
      // Protocol faults.
      {R"({"id":3,"method":""})",
       R"({"error":{"code":-32600,"message":"missing method"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":5})",
       R"({"error":{"code":-32600,"message":"missing method"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":3})", R"({"error":{"code":-32600,"message":"missing method"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"Ping"})",
       R"({"error":{"code":-32601,"message":"method not found: Ping"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"notifications/initialized"})",
       R"({"error":{"code":-32601,"message":"method not found: notifications/initialized"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"tools/call","params":{"name":"Search_documents"}})",
       R"({"error":{"code":-32602,"message":"unknown tool: Search_documents"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"tools/call","params":{"arguments":{}}})",
       R"({"error":{"code":-32602,"message":"unknown tool: "},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"tools/call","params":{"name":7}})",
       R"({"error":{"code":-32602,"message":"unknown tool: "},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"tools/call"})",
       R"({"error":{"code":-32602,"message":"unknown tool: "},"id":5,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_text(c.request), c.reply) << c.request;
}

TEST_F(RpcTest, InitializeNegotiatesKnownVersionsOnly) {
  struct Case {
    // Raw JSON spliced into the request as the value of `params`, so a row can also send null or
    // an array.
    const char* params;
    const char* version;
  };
  // The first three rows are echoed because the server knows them. An unknown date, a number, and
  // params that are not an object fall back to 2025-06-18 instead of failing the handshake.
  const Case cases[] = {
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2099-01-01"})", "2025-06-18"},
      {R"({"protocolVersion":20241105})", "2025-06-18"},
      {"null", "2025-06-18"},
      {R"(["2024-11-05"])", "2025-06-18"},
  };
  for (const auto& c : cases) {
    auto reply = send(std::string(R"({"id":1,"method":"initialize","params":)") + c.params + "}");
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["result"]["protocolVersion"], c.version) << c.params;
  }
  // No `params` member at all must work too. `auto` copies the result out, which matters because
  // the reply it is taken from is a temporary.
  auto result = (*send(R"({"id":1,"method":"initialize"})"))["result"];
  EXPECT_EQ(to_text(result["capabilities"]), R"({"tools":{}})");
  // The version is spelled out here, so a change of the server's version has to be made in this
  // string as well.
  EXPECT_EQ(to_text(result["serverInfo"]), R"({"name":"quarry","version":"0.1.3"})");
  const auto& instructions = result["instructions"].get_ref<const std::string&>();
  EXPECT_TRUE(instructions.starts_with("Search over the user's local "));
  EXPECT_TRUE(instructions.ends_with("reindex_file forces one path to re-ingest."));
  EXPECT_EQ(instructions.find('\n'), std::string::npos);
  // Members in ascending name order.
  EXPECT_TRUE(to_text(result).starts_with(R"({"capabilities":{"tools":{}},"instructions":")"));
}

// The cursor sent here is ignored: the whole list comes back at once, and a result with the single
// member `tools` means there is no next-page cursor.
TEST_F(RpcTest, ToolsListGivesTheEightToolsWithTheirSchemas) {
  auto reply = *send(R"({"id":2,"method":"tools/list","params":{"cursor":"x"}})");
  const auto& tools = reply["result"]["tools"];
  ASSERT_EQ(reply["result"].size(), 1u);
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["name"]);
  // The order is part of the check, and the indexes used below rely on it: 0 is search_documents,
  // 2 get_chunk, 4 search_facts, 5 sync_status.
  EXPECT_EQ(names,
            (std::vector<std::string>{"search_documents", "get_document", "get_chunk", "list_documents",
                                      "search_facts", "sync_status", "ask", "reindex_file"}));
  // The custom delimiter `j` is needed because the text holds a parenthesis followed by a quote
  // (after "max 50"), which would end a plain raw string early.
  EXPECT_EQ(
      to_text(tools[0]["inputSchema"]),
      R"j({"properties":{"limit":{"description":"Max results (default from config, max 50)","type":"integer"},)j"
      R"j("mode":{"description":"Retrieval mode (default hybrid)","enum":["hybrid","keyword","semantic"],)j"
      R"j("type":"string"},"query":{"description":"What to search for","type":"string"}},)j"
      R"j("required":["query"],"type":"object"})j");
  EXPECT_EQ(to_text(tools[5]["inputSchema"]), R"({"properties":{},"type":"object"})");
  // These four can be called with no particular argument named as required. For get_document (1)
  // either an id or a path will do, which a plain `required` list cannot say.
  for (int i : {1, 3, 4, 5}) EXPECT_FALSE(tools[i]["inputSchema"].contains("required")) << names[i];
  EXPECT_EQ(to_text(tools[4]["inputSchema"]["properties"]["kind"]["enum"]),
            R"(["date","amount","party","address","other"])");
  EXPECT_EQ(tools[2]["inputSchema"]["required"], nlohmann::json::array({"chunk_id"}));
  for (const auto& t : tools) {
    EXPECT_EQ(t.size(), 3u);
    // Bounds and defaults may appear in a description's wording only, as in "max 50" above, not as
    // schema keywords.
    for (const auto& [name, p] : t["inputSchema"]["properties"].items()) {
      EXPECT_FALSE(p.contains("default") || p.contains("minimum") || p.contains("maximum")) << name;
    }
  }
}

TEST(RpcTextTest, ParseErrorsAndEnvelopes) {
  auto bad = parse_message("{");
  ASSERT_FALSE(bad.ok());
  // The middle of the message is the parser's own wording, so only the fixed start and end are
  // compared.
  auto reply = to_text(parse_error_reply(bad.error()));
  EXPECT_TRUE(reply.starts_with(R"({"error":{"code":-32700,"message":"parse error: )")) << reply;
  EXPECT_TRUE(reply.ends_with(R"("},"id":null,"jsonrpc":"2.0"})")) << reply;
  // Text after the first value is an error, while trailing blanks are not.
  EXPECT_FALSE(parse_message("{} x").ok());
  EXPECT_TRUE(parse_message("{}   \t ").ok());
  // Repeated keys keep the last value; exact integers survive.
  auto dup = *parse_message(R"({"id":1,"id":18446744073709551615})");
  EXPECT_EQ(to_text(dup), R"({"id":18446744073709551615})");
  EXPECT_EQ(to_text(rpc_error(nullptr, -1, "é\"")),
            R"({"error":{"code":-1,"message":"é\""},"id":null,"jsonrpc":"2.0"})");
}

}  // namespace
}  // namespace quarry::mcp::testing
