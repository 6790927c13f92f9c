#pragma once
// The URL under which other devices of the user's Tailscale network (tailnet) reach quarry's
// MCP server, found by asking the `tailscale` command-line client. No client, a stopped
// tailnet or an address the tailnet cannot reach are all normal: the answer is then nothing.

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarry::tailnet {

// This machine on the tailnet.
struct TailnetInfo {
  std::string dns_name;                // trailing dots removed; never empty
  std::vector<std::string> addresses;  // in the order reported
};

// How long one run of the client may take before it is stopped and counts as failed.
inline constexpr std::chrono::seconds kVersionTimeLimit{5};
inline constexpr std::chrono::seconds kQueryTimeLimit{10};

// Where the client is looked for, in order: "tailscale" on the search path, then the places
// its packages install it.
std::vector<std::filesystem::path> default_candidates();

// The program's standard output (decoded leniently as UTF-8) when it starts and exits with
// status 0 within `time_limit`; otherwise nothing.
std::optional<std::string> run(const std::filesystem::path& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds time_limit = kQueryTimeLimit);

// From the JSON of "tailscale status --json"; nothing unless the tailnet is running and this
// machine has a DNS name.
std::optional<TailnetInfo> parse_status(std::string_view json);

// From the JSON of "tailscale serve status --json": "https://<host:port><mount>" (the mount's
// trailing "/" removed) of the first handler, by key order, that proxies to
// "http://<http_addr>"; nothing when none does.
std::optional<std::string> parse_serve_proxy(std::string_view json, std::string_view http_addr);

// The tailnet URL, ending in "/mcp", of the MCP server listening on `http_addr` (host:port):
// through a serve proxy when one points at it, else directly when the server listens on all
// interfaces or on one of this machine's tailnet addresses.
std::optional<std::string> mcp_url_for(std::string_view http_addr,
                                       std::span<const std::filesystem::path> candidates);
std::optional<std::string> mcp_url_for(std::string_view http_addr);

}  // namespace quarry::tailnet
