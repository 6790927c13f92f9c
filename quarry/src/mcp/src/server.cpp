/*
 * Answers JSON-RPC messages: handle checks the message's shape, then its id, then its method, and
 * either replies itself or passes the call on to tools_call. The server object keeps what calls
 * share: the connection pool, a count of running asks that is changed atomically, and one embedder
 * built on first need under its own mutex.
 */
#include "quarry/mcp/server.h"

#include <array>
#include <cmath>

#include "quarry/mcp/rpc.h"
#include "quarry/mcp/tools.h"
#include "shared_embedder.h"
#include "texts.h"
#include "tool_args.h"

namespace quarry::mcp {
namespace {

constexpr std::array<std::string_view, 3> kProtocolVersions = {"2025-06-18", "2025-03-26", "2024-11-05"};

// Gives back the client's protocol version when it is in kProtocolVersions, else the default:
// "2024-11-05" is echoed, while an unknown version, a non-string or absent params gets
// kDefaultProtocolVersion.
nlohmann::json initialize_result(const nlohmann::json& params) {
  std::string version(kDefaultProtocolVersion);
  if (params.is_object()) {
    auto asked = params.find("protocolVersion");
    if (asked != params.end() && asked->is_string()) {
      for (auto known : kProtocolVersions) {
        if (asked->get_ref<const std::string&>() == known) version = known;
      }
    }
  }
  nlohmann::json result = nlohmann::json::object();
  result["capabilities"] = {{"tools", nlohmann::json::object()}};
  result["instructions"] = std::string(kInstructions);
  result["protocolVersion"] = version;
  result["serverInfo"] = {{"name", std::string(kServerName)}, {"version", std::string(kServerVersion)}};
  return result;
}

}  // namespace

McpServer::McpServer(IndexDb index, Config config, ToolServices services)
    : pool_(std::move(index)), config_(std::move(config)), services_(std::move(services)) {
  // embedder() calls make_embedder without checking it, so an unset one must be filled in here.
  if (!services_.make_embedder) services_.make_embedder = quarry::make_embedder;
}

McpServer::~McpServer() = default;

std::optional<nlohmann::json> McpServer::handle(const nlohmann::json& request, const CallContext& call) {
  // A batch or a bare value is a request that cannot be carried out, not a notification:
  // answering it tells the client why nothing happened.
  if (request.is_array())
    return rpc_error(nullptr, kInvalidRequest, "batches are not supported: send one request per message");
  if (!request.is_object()) return rpc_error(nullptr, kInvalidRequest, "invalid request: not a JSON object");
  auto id_it = request.find("id");
  // Without an id, or with a null one, the message is a notification: it gets no reply and its
  // method is not even read.
  if (id_it == request.end() || id_it->is_null()) return std::nullopt;
  const nlohmann::json& id = *id_it;
  // A number past 2^53 was read as a double and cannot be given back as the client wrote it;
  // a reply under another id would never be matched, so it is refused saying why.
  if (id.is_number_float() && std::fabs(id.get<double>()) >= 9007199254740992.0)
    return rpc_error(nullptr, kInvalidRequest,
                     "invalid request: the id is a number too large to echo exactly; use a string or an integer of "
                     "at most 64 bits");

  std::string method;
  if (auto m = request.find("method"); m != request.end() && m->is_string()) method = m->get<std::string>();
  nlohmann::json params;
  // Absent params stay a JSON null, which initialize_result takes as no version asked for.
  if (auto p = request.find("params"); p != request.end()) params = *p;

  if (method.empty()) return rpc_error(id, kInvalidRequest, "missing method");
  if (method == "ping") return rpc_result(id, nlohmann::json::object());
  if (method == "initialize") return rpc_result(id, initialize_result(params));
  if (method == "tools/list") return rpc_result(id, {{"tools", tool_definitions()}});
  if (method == "tools/call") return tools_call(id, params, call);
  return rpc_error(id, kMethodNotFound, "method not found: " + shown_argument(method));
}

// Takes one ask slot, or returns false when all are in use. A failed exchange reloads `running`,
// so the limit is tested again: with a limit of 2 and 1 running, two racing callers cannot both
// get in.
bool McpServer::begin_ask() {
  size_t running = asks_running_.load();
  do {
    if (running >= services_.max_concurrent_asks) return false;
  } while (!asks_running_.compare_exchange_weak(running, running + 1));
  return true;
}

// Must be called once for each begin_ask that returned true, and not after a refusal: the count is
// unsigned and would wrap below zero to a huge value, refusing later asks.
void McpServer::end_ask() { asks_running_.fetch_sub(1); }

// The lock is held through the build, so racing callers wait and then share one instance. The
// server keeps ownership of the returned pointer.
Result<Embedder*> McpServer::embedder(IndexDb& db) {
  std::lock_guard lock(embedder_mutex_);
  if (embedder_) return embedder_.get();
  uint64_t stored = TRY(db.count("embeddings"));
  // A null pointer here is success, meaning there are no vectors to compare with. It is not
  // remembered, so a later call counts again and builds the embedder once vectors exist; a failed
  // build is likewise tried anew.
  if (stored == 0) return static_cast<Embedder*>(nullptr);
  auto index_dir = TRY(config_.index_dir());
  auto built = TRY(services_.make_embedder(config_, index_dir / "models"));
  embedder_ = std::make_unique<SharedEmbedder>(std::move(built));
  return embedder_.get();
}

}  // namespace quarry::mcp
