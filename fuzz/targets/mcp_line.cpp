// One line of MCP over standard input, handled as the stdio transport does, by a server over an
// empty index with the offline test embedder.

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/utf8.h"
#include "quarry/mcp/rpc.h"
#include "quarry/mcp/server.h"
#include "testkit/temp_dir.h"

namespace {
std::unique_ptr<testkit::TempDir> folder;
std::unique_ptr<quarry::mcp::McpServer> server;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  folder = std::make_unique<testkit::TempDir>("fuzz-mcp");
  quarry::Config config;
  config.index.database_path = (folder->path() / "index.sqlite").string();
  config.embeddings.provider = "debug-hash";
  auto db = quarry::IndexDb::open(config.index.database_path);
  if (!db.ok()) return 0;
  server = std::make_unique<quarry::mcp::McpServer>(std::move(*db), config);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!server) return 0;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (!common::is_valid_utf8(line)) return 0;
  auto message = quarry::mcp::parse_message(line);
  if (!message.ok()) {
    (void)quarry::mcp::to_text(quarry::mcp::parse_error_reply(message.error()));
    return 0;
  }
  if (auto reply = server->handle(*message)) (void)quarry::mcp::to_text(*reply);
  return 0;
}
