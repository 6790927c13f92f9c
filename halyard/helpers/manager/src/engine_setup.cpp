// What the manager learns about each indexer engine at launch, and starting its children.

#include <nlohmann/json.hpp>

#include "common/trim.h"
#include "core.h"
#include "halyard/base/engine_config/engine_files.h"
#include "common/http/client.h"
#include "halyard/helpers/processes/helper_tools.h"
#include "quarry/service/unit_file.h"
#include "units.h"

namespace halyard {
namespace {

// Builds an engine record from the program on disk, its unit files and the configured port, then
// uses that record to decide which children still need starting. makeEngine runs during prepare()
// and yields nothing when the binary is not found; startChildren later relies on the address,
// token and unit flags recorded then and does not read the units again. The core's child table is
// consulted and extended under one hold of its mutex, so two callers cannot both start the same
// serve or watch child. The endpoint check blocks on the network and therefore comes before that
// lock is taken.
bool hasChild(const std::vector<HelperChild>& children, std::string_view engine, std::string_view role) {
  for (const auto& child : children)
    if (child.engine == engine && child.role == role) return true;
  return false;
}

}  // namespace

std::string engineForNamespace(std::string_view nameSpace) { return nameSpace == "icloud" ? "quarry" : "courier"; }

std::optional<std::filesystem::path> HelperManager::findHelperBinary(std::string_view name) const {
  return halyard::findHelperBinary(name, options_.helperFolders);
}

std::optional<std::string> HelperManager::serveAddress(std::string_view name) const {
  const auto text = units::readUnit(services_.paths, units::serveLabel(name));
  if (!text) return std::nullopt;
  auto address = quarry::service::http_addr_in_unit(*text);
  // An empty address counts as none, so launchdServe stays false and makeEngine falls back to the
  // loopback port.
  if (address && address->empty()) return std::nullopt;
  return address;
}

std::optional<HelperEngine> HelperManager::makeEngine(std::string_view name, const AppConfig& config) {
  auto binary = findHelperBinary(name);
  if (!binary) return std::nullopt;
  HelperEngine engine;
  engine.name = std::string(name);
  engine.nameSpace = name == "quarry" ? "icloud" : "imessage";
  engine.binary = *binary;
  if (name == "quarry") writeLLMKeys(services_.paths.quarryConfig, config.inferenceURL, config.model);
  // No result or blank output leaves the token unset, and endpointAnswers then sends no
  // Authorization header.
  if (auto printed = runForOutput(*binary, {"connect", "--token-only"}, options_.commandTimeLimit)) {
    std::string token = std::string(common::trim(*printed));
    if (!token.empty()) engine.token = std::move(token);
  }
  const auto address = serveAddress(name);
  engine.launchdServe = address.has_value();
  std::error_code ec;
  engine.launchdIndexer = std::filesystem::exists(units::unitFile(services_.paths, units::indexerLabel(name)), ec);
  const auto port = options_.mcpPorts.find(name);
  const std::string hostPort =
      address ? *address : "127.0.0.1:" + std::to_string(port != options_.mcpPorts.end() ? port->second : 0);
  engine.serveURL = "http://" + hostPort + "/mcp";
  return engine;
}

bool HelperManager::endpointAnswers(const std::string& url, const std::optional<std::string>& token) const {
  common::http_client::Request request;
  request.method = "POST";
  request.url = url;
  request.total_timeout = std::chrono::seconds(2);
  request.headers = {{"Content-Type", "application/json"}};
  if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
  request.body = nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}.dump();
  request.max_body_bytes = size_t{16} << 20;
  auto answer = common::http_client::send(request, &core_->life);
  return answer.ok() && answer->status() >= 200 && answer->status() <= 299;
}

void HelperManager::startChildren(const HelperEngine& engine) {
  constexpr std::string_view scheme = "http://", path = "/mcp";
  if (!engine.launchdServe && engine.serveURL && !endpointAnswers(*engine.serveURL, engine.token)) {
    const std::string& url = *engine.serveURL;
    const std::string hostPort = url.substr(scheme.size(), url.size() - scheme.size() - path.size());
    std::lock_guard lock(core_->mutex);
    // The endpoint was checked without the lock, and a serve child launched a moment ago may not
    // answer yet; the table covers both cases.
    if (!hasChild(core_->children, engine.name, "serve"))
      core_->spawnLocked({engine.name, engine.binary, {"serve", "--http", hostPort}, engine.name + "-serve", "serve"}, 0);
  }
  if (engine.launchdIndexer) return;  // the engine's own unit indexes
  if (engine.name == "quarry") {
    std::lock_guard lock(core_->mutex);
    // Switching an engine on that already runs must not start a second watcher.
    if (!hasChild(core_->children, engine.name, "watch"))
      core_->spawnLocked({engine.name, engine.binary, {"watch"}, "watch", "watch"}, 0);
  } else {
    launchETLLoop(engine);
  }
}

std::optional<std::filesystem::path> HelperManager::engineBinary(std::string_view nameSpace) {
  const std::string name = engineForNamespace(nameSpace);
  // The program the unit runs comes first; the binary found at launch serves only when there is no
  // unit text or it names no program.
  if (const auto text = units::readUnit(services_.paths, units::indexerLabel(name))) {
    if (auto program = units::execStartProgram(*text)) return program;
  }
  for (const auto& engine : engines_)
    if (engine.name == name) return engine.binary;
  return std::nullopt;
}

}  // namespace halyard
