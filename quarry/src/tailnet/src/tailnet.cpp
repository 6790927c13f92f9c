/*
 * Runs the command-line client and turns its JSON answers into one URL. mcp_url_for picks a client
 * that answers, reads the status, then the serve configuration, and builds a direct address only
 * when no proxy matches. A step that fails ends the lookup with nullopt, so a caller cannot tell
 * which one it was. The two parsers take plain text and start no process, and nothing is kept
 * between calls.
 */
#include "quarry/tailnet/tailnet.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/child_process.h"
#include "common/utf8.h"

namespace quarry::tailnet {
namespace {

// With the third argument false the library throws no parse error but returns a discarded value,
// which becomes nullopt here.
std::optional<nlohmann::json> parse_json(std::string_view text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<std::filesystem::path> usable_client(std::span<const std::filesystem::path> candidates) {
  for (const auto& candidate : candidates) {
    // Being able to run decides, not the file's existence. The first client that answers is kept:
    // if its queries fail later, the next candidate is not tried.
    if (run(candidate, {"--version"}, kVersionTimeLimit)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::filesystem::path> default_candidates() {
  return {"tailscale", "/usr/bin/tailscale", "/usr/local/bin/tailscale", "/snap/bin/tailscale"};
}

std::optional<std::string> run(const std::filesystem::path& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds time_limit) {
  common::ChildOptions options;
  options.time_limit = time_limit;
  options.max_stdout = size_t{4} << 20;
  auto ran = common::run_child(program, args, options);
  if (!ran.ok() || !ran->succeeded()) return std::nullopt;
  return common::utf8_lossy(ran->out);
}

std::optional<TailnetInfo> parse_status(std::string_view json) {
  const auto status = parse_json(json);
  if (!status || !status->is_object()) return std::nullopt;
  const auto state = status->find("BackendState");
  if (state == status->end() || !state->is_string() || *state != "Running") return std::nullopt;
  const auto self = status->find("Self");
  if (self == status->end() || !self->is_object()) return std::nullopt;
  const auto dns = self->find("DNSName");
  if (dns == self->end() || !dns->is_string()) return std::nullopt;
  TailnetInfo info;
  info.dns_name = dns->get<std::string>();
  while (info.dns_name.ends_with('.')) info.dns_name.pop_back();
  // A name made only of dots is empty by now and would give a URL without a host.
  if (info.dns_name.empty()) return std::nullopt;
  if (const auto ips = self->find("TailscaleIPs"); ips != self->end() && ips->is_array()) {
    for (const auto& ip : *ips)
      if (ip.is_string()) info.addresses.push_back(ip.get<std::string>());
  }
  return info;
}

std::optional<std::string> parse_serve_proxy(std::string_view json, std::string_view http_addr) {
  const auto serve = parse_json(json);
  if (!serve || !serve->is_object()) return std::nullopt;
  const std::string target = "http://" + std::string(http_addr);
  const auto web = serve->find("Web");
  if (web == serve->end() || !web->is_object()) return std::nullopt;
  // The JSON library keeps object members sorted by key, byte by byte.
  for (const auto& [host_port, site] : web->items()) {
    if (!site.is_object()) continue;
    const auto handlers = site.find("Handlers");
    if (handlers == site.end() || !handlers->is_object()) continue;
    for (const auto& [mount, handler] : handlers->items()) {
      if (!handler.is_object()) continue;
      const auto proxy = handler.find("Proxy");
      if (proxy == handler.end() || !proxy->is_string() || *proxy != target) continue;
      // The mount "/" becomes "" and "/quarry/" becomes "/quarry", so the caller can append "/mcp"
      // without doubling the slash.
      std::string path = mount;
      while (path.ends_with('/')) path.pop_back();
      return "https://" + host_port + path;
    }
  }
  return std::nullopt;
}

std::optional<std::string> mcp_url_for(std::string_view http_addr,
                                       std::span<const std::filesystem::path> candidates) {
  const auto client = usable_client(candidates);
  if (!client) return std::nullopt;
  const auto status_json = run(*client, {"status", "--json"});
  if (!status_json) return std::nullopt;
  const auto info = parse_status(*status_json);
  if (!info) return std::nullopt;
  const auto serve_json = run(*client, {"serve", "status", "--json"});
  // A failed query ends the lookup even for an address that is reachable directly; only a
  // successful answer without a match goes on to the direct case.
  if (!serve_json) return std::nullopt;
  if (auto base = parse_serve_proxy(*serve_json, http_addr)) return *base + "/mcp";

  // The last colon separates the port, so colons inside the host stay with the host.
  const size_t colon = http_addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = http_addr.substr(0, colon);
  const std::string_view port = http_addr.substr(colon + 1);
  const bool reachable = host == "0.0.0.0" || std::find(info->addresses.begin(), info->addresses.end(),
                                                        host) != info->addresses.end();
  if (!reachable) return std::nullopt;
  return "http://" + info->dns_name + ":" + std::string(port) + "/mcp";
}

std::optional<std::string> mcp_url_for(std::string_view http_addr) {
  const auto candidates = default_candidates();
  return mcp_url_for(http_addr, candidates);
}

}  // namespace quarry::tailnet
