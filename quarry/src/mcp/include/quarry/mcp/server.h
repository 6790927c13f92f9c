#pragma once
// quarry's MCP server: one JSON-RPC message in, at most one reply out. It offers the methods
// "initialize", "tools/list", "tools/call" and "ping" over the document index. Both transports
// hand it parsed messages; the HTTP transport may do so from several threads at once.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "quarry/config/config.h"
#include "quarry/core/error.h"
#include "quarry/embed/embedder.h"
#include "quarry/index/index_db.h"
#include "quarry/mcp/index_pool.h"

namespace quarry::mcp {

inline constexpr std::string_view kServerName = "quarry";
inline constexpr std::string_view kServerVersion = "0.1.3";
inline constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";

// What a transport knows of the request that carried a message.
struct CallContext {
  // True once the client that sent the message has gone, so its answer would reach no one.
  // Empty: the client is taken to stay.
  std::function<bool()> client_gone;
};

// Research answers wait on a language model for minutes; the rest of the HTTP service's
// workers stay free for the quick tools and for ping however many questions arrive at once.
inline constexpr size_t kMaxConcurrentAsks = 4;

// The operations of the tools that belong to the ingest and research layers. Each runs on a
// connection of its own; an operation left unset makes its tool fail with a message saying so.
struct ToolServices {
  // `client_gone` becomes true when the asker leaves; the answer should then stop at once.
  using AskFn = std::function<Result<std::string>(IndexDb& db, const Config& config, Embedder* embedder,
                                                  std::string_view question,
                                                  const std::function<bool()>& client_gone)>;
  using ReindexFn =
      std::function<Result<std::string>(IndexDb& db, const Config& config, std::string_view rel_path)>;
  using EmbedderFactory = std::function<Result<std::unique_ptr<Embedder>>(
      const Config& config, const std::filesystem::path& model_cache)>;

  AskFn ask;
  ReindexFn reindex_path;
  EmbedderFactory make_embedder = quarry::make_embedder;
  // Questions answered at once; one more is refused at once with a message saying so.
  size_t max_concurrent_asks = kMaxConcurrentAsks;
};

class McpServer {
 public:
  McpServer(IndexDb index, Config config, ToolServices services = {});
  ~McpServer();
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  // The reply to one message, or nothing for a notification (an object without an id or with
  // a null id). A batch or any other value that is not an object gets an Invalid Request
  // error with a null id.
  std::optional<nlohmann::json> handle(const nlohmann::json& request, const CallContext& call = {});

  // The whole reply envelope of a "tools/call".
  nlohmann::json tools_call(const nlohmann::json& id, const nlohmann::json& params, const CallContext& call = {});

  // Takes one of the research answer places, false when all are taken; end_ask gives it back.
  bool begin_ask();
  void end_ask();

  // The shared embedder, built on first need: nothing while the index holds no vectors
  // (recounted on every call), a failure when it cannot be built (retried on the next call).
  // The embedder serialises its own calls, so tools on several threads may share it.
  Result<Embedder*> embedder(IndexDb& db);

  const Config& config() const { return config_; }
  const ToolServices& services() const { return services_; }
  IndexPool& index_pool() { return pool_; }

 private:
  IndexPool pool_;
  Config config_;
  ToolServices services_;
  std::mutex embedder_mutex_;
  std::unique_ptr<Embedder> embedder_;
  std::atomic<size_t> asks_running_{0};
};

}  // namespace quarry::mcp
