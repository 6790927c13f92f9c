#pragma once
// A server over a fresh index in a temp folder, with the debug-hash embedder so no model or
// network is needed, and helpers that send one message and read the reply.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quarry/chunk/chunker.h"
#include "quarry/mcp/rpc.h"
#include "quarry/mcp/server.h"
#include "testkit/temp_dir.h"

namespace quarry::mcp::testing {

inline chunk::ChunkPiece piece(int64_t seq, std::string text,
                               std::optional<int64_t> page_start = std::nullopt,
                               std::optional<int64_t> page_end = std::nullopt) {
  chunk::ChunkPiece p;
  p.seq = seq;
  p.content_hash = chunk::content_hash(text);
  p.text = std::move(text);
  p.page_start = page_start;
  p.page_end = page_end;
  return p;
}

struct ToolAnswer {
  std::string text;
  bool is_error = false;
};

class McpFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    config.index.database_path = (dir.path() / "idx" / "index.sqlite").string();
    config.embeddings.provider = "debug-hash";
    auto opened = IndexDb::open(config.index.database_path);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    db.emplace(std::move(*opened));
  }

  // The server over the same index file; built on first use so tests can adjust the config.
  McpServer& server() {
    if (!server_) {
      auto opened = IndexDb::open(config.index.database_path);
      EXPECT_TRUE(opened.ok());
      server_.emplace(std::move(*opened), config, services);
    }
    return *server_;
  }

  std::optional<nlohmann::json> send(const std::string& text) {
    auto parsed = parse_message(text);
    EXPECT_TRUE(parsed.ok()) << text;
    return server().handle(*parsed);
  }
  // The compact reply text, or "<none>".
  std::string reply_text(const std::string& text) {
    auto reply = send(text);
    return reply ? to_text(*reply) : "<none>";
  }

  ToolAnswer call_tool(const std::string& name, const nlohmann::json& args) {
    nlohmann::json params = {{"arguments", args}, {"name", name}};
    auto reply = server().tools_call(1, params);
    const auto& result = reply.at("result");
    EXPECT_EQ(result.at("content").size(), 1u);
    EXPECT_EQ(result.at("content")[0].at("type"), "text");
    return {result.at("content")[0].at("text").get<std::string>(), result.at("isError").get<bool>()};
  }

  int64_t add_file(const std::string& rel_path, std::vector<chunk::ChunkPiece> chunks,
                   int64_t indexed_at_ms = 1000, std::string kind = "text", int64_t mtime_ms = 1000) {
    auto r = db->upsert_indexed_file(rel_path, kind, 10, mtime_ms, "sha", std::nullopt, std::nullopt, chunks,
                                     indexed_at_ms);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return (*db->document_by_path(rel_path))->id;
  }

  // Vectors for every chunk, made by the debug-hash embedder the server will use.
  void embed_all(const std::string& model = "debug-hash") {
    DebugHashProvider hasher;
    std::vector<std::pair<std::string, std::vector<float>>> vectors;
    auto missing = *db->missing_embeddings();
    for (const auto& [hash, text] : missing) vectors.emplace_back(hash, *hasher.embed_query(text));
    ASSERT_TRUE(db->ensure_embedding_model(model).ok());
    ASSERT_TRUE(db->store_embeddings(model, vectors).ok());
  }

  int64_t first_chunk_id(const std::string& rel_path) {
    auto doc = **db->document_by_path(rel_path);
    return (*db->document_chunks(doc.id)).front().id;
  }

  testkit::TempDir dir{"quarry-mcp"};
  Config config;
  ToolServices services;
  std::optional<IndexDb> db;

 private:
  std::optional<McpServer> server_;
};

}  // namespace quarry::mcp::testing
