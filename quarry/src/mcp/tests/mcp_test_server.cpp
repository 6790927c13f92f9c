// A small quarry MCP server over a seeded index, for driving the transports with an
// independent MCP client. Usage: mcp_test_server <folder> stdio
//                                mcp_test_server <folder> http <token>
// The HTTP form listens on 127.0.0.1 with a free port and announces it on standard error.

#include <iostream>
#include <string>

#include "quarry/chunk/chunker.h"
#include "quarry/mcp/http_transport.h"
#include "quarry/mcp/stdio_transport.h"

namespace {

quarry::chunk::ChunkPiece piece(int64_t seq, std::string text) {
  quarry::chunk::ChunkPiece p;
  p.seq = seq;
  p.content_hash = quarry::chunk::content_hash(text);
  p.text = std::move(text);
  return p;
}

int fail(const std::string& message) {
  std::cerr << "error: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fail("usage: mcp_test_server <folder> stdio|http [token]");
  std::string folder = argv[1], mode = argv[2];
  quarry::Config config;
  config.index.database_path = folder + "/index.sqlite";
  config.embeddings.provider = "debug-hash";

  auto db = quarry::IndexDb::open(config.index.database_path);
  if (!db.ok()) return fail(db.error().message());
  if (!db->document_by_path("notes/alpha.txt")->has_value()) {
    auto added =
        db->upsert_indexed_file("notes/alpha.txt", "text", 10, 1000, "sha", std::string("Alpha"),
                                std::nullopt, {piece(0, "alpha beta gamma"), piece(1, "delta alpha")}, 1000);
    if (!added.ok()) return fail(added.error().message());
  }

  quarry::mcp::McpServer server(std::move(*db), config);
  quarry::Result<void> result;
  if (mode == "stdio") {
    result = quarry::mcp::serve_stdio(server);
  } else if (mode == "http" && argc >= 4) {
    result = quarry::mcp::serve_http(server, "127.0.0.1:0", argv[3]);
  } else {
    return fail("unknown mode " + mode);
  }
  if (!result.ok()) return fail(result.error().display());
  return 0;
}
