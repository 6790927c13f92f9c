// `serve` (the MCP service over standard input/output or HTTP) and `connect` (how MCP clients
// reach it).

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <thread>

#include "common/json_write.h"
#include "common/log.h"
#include "quarry/cli/dispatch.h"
#include "quarry/cli/http_service_record.h"
#include "quarry/cli/token_file.h"
#include "quarry/ingest/ingest.h"
#include "quarry/mcp/http_transport.h"
#include "quarry/mcp/stdio_transport.h"
#include "quarry/paths/paths.h"
#include "quarry/research/research.h"
#include "quarry/service/service.h"
#include "quarry/tailnet/tailnet.h"

namespace quarry::cli {
namespace {

// Written to by the handler of SIGINT and SIGTERM: a write is all a signal handler may
// safely do, so a thread of its own reads it and stops the service.
int stop_pipe[2] = {-1, -1};

// `stop_pipe` must be open before this is installed, as the handler has no other way to reach the
// service.
extern "C" void on_stop_signal(int) {
  const char stop = 1;
  (void)!::write(stop_pipe[1], &stop, 1);
}

// Serves until the listener stops or the process is asked to end (Ctrl-C, SIGTERM); the
// record that lets `connect` find the service lives exactly as long.
Result<void> serve_http_until_stopped(mcp::McpServer& server, const Config& config,
                                      const std::string& address, const std::string& token) {
  mcp::HttpTransport transport(server, token);
  // Binding comes before the record is written, so a failed bind leaves no record of a service
  // that never ran.
  TRY(transport.bind(address));
  transport.announce(std::cerr, address);
  // Without a pipe the service still runs, but with the default signal handling and without a
  // record.
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return transport.run();
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  // A missing record only affects discovery by `connect`, so it is logged and serving goes on.
  if (auto recorded = record_http_service(config, transport.bound_address()); !recorded.ok())
    common::log(common::LogLevel::Warn, "quarry::cli",
                "`quarry connect` will not find this service: " + recorded.error().display());
  // The byte read tells why the thread woke: 1 comes from the signal handler, 0 from the code
  // below once `run` has returned.
  std::thread waiter([&] {
    char byte = 0;
    // A signal may be delivered to this very thread and interrupt the read, so EINTR means read
    // again.
    while (::read(stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    if (byte == 1) {
      // A second Ctrl-C ends the process at once, should stopping take long.
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGTERM, SIG_DFL);
      transport.stop();
    }
  });
  auto served = transport.run();
  // Wakes the waiter when the listener ended without a signal; otherwise `join` would block
  // forever. If a signal came first, this byte is simply left unread. The join must come before
  // `transport` goes out of scope, because the waiter may still be calling `stop` on it.
  const char finished = 0;
  (void)!::write(stop_pipe[1], &finished, 1);
  waiter.join();
  forget_http_service(config);
  return served;
}

// The JSON library turns a braced list into an object only when each element is a pair starting
// with a string, so `{"serve"}` stays an array of one argument.
std::string stdio_document(const std::string& executable) {
  nlohmann::ordered_json quarry = {{"args", {"serve"}}, {"command", executable}};
  return common::json::dump(nlohmann::ordered_json{{"mcpServers", {{"quarry", quarry}}}}, 2);
}

// Holds the token in plain text, in the header the client is to send with its requests.
std::string http_document(const std::string& url, const std::string& token) {
  nlohmann::ordered_json quarry = {{"headers", {{"Authorization", "Bearer " + token}}}, {"url", url}};
  return common::json::dump(nlohmann::ordered_json{{"mcpServers", {{"quarry", quarry}}}}, 2);
}

}  // namespace

Result<void> run_serve_command(const Invocation& inv) {
  const auto& cmd = std::get<ServeCmd>(inv.cli.command);
  const Config& config = inv.loaded.config;
  const std::filesystem::path db_path = TRY(expand_tilde(config.index.database_path));
  auto opened = IndexDb::open(db_path);
  if (!opened.ok()) {
    // A read-only folder or a full disk still lets the index be searched.
    std::error_code ec;
    // With no file at all there is nothing to read, so the first error stands. It is also the one
    // reported when read-only opening fails too, since it tells why normal opening didn't work.
    if (!std::filesystem::exists(db_path, ec)) return common::fail(Error(opened.error()));
    auto reading = IndexDb::open_read_only(db_path);
    if (!reading.ok()) return common::fail(Error(opened.error()));
    common::log(common::LogLevel::Warn, "quarry::cli",
                "serving the index read-only, re-indexing will fail: " + opened.error().message());
    opened = std::move(reading);
  }
  IndexDb db = std::move(*opened);

  mcp::ToolServices services;
  // Neither this callback nor the next captures anything: index and config arrive as arguments, so
  // moving `db` into the server below leaves no dangling reference.
  services.reindex_path = [](IndexDb& index, const Config& c, std::string_view rel_path) {
    return reindex_path(index, c, rel_path);
  };
  services.ask = [](IndexDb& index, const Config& c, Embedder* embedder, std::string_view question,
                     const std::function<bool()>& client_gone) {
    research::AskLimits limits;
    // Lets a question be abandoned once the client that asked it has gone.
    limits.cancelled = client_gone;
    return research::ask(index, c, embedder, question, limits);
  };
  mcp::McpServer server(std::move(db), config, std::move(services));
  if (!cmd.http) {
    // A client that goes away ends the transport with a write error instead of a signal.
    std::signal(SIGPIPE, SIG_IGN);
    // In this mode `inv.out` carries the protocol itself, so nothing else may be printed to it;
    // messages belong on standard error.
    return mcp::serve_lines(server, std::cin, inv.out);
  }
  // Loaded before the service binds, so a token that can't be read or created stops the command
  // before it listens.
  const std::string token = TRY(load_or_create_http_token(config));
  return serve_http_until_stopped(server, config, *cmd.http, token);
}

Result<void> run_connect_command(const Invocation& inv) {
  const auto& cmd = std::get<ConnectCmd>(inv.cli.command);
  const Config& config = inv.loaded.config;
  // Prints the bare token and nothing else, so that a script can capture it.
  if (cmd.token_only) {
    inv.out << TRY(load_or_create_http_token(config)) << "\n";
    return {};
  }
  const std::string executable =
      TRY(with_context(executable_path(), "could not determine the binary's own path")).string();

  std::ostream& out = inv.out;
  out << "MCP over stdio — Claude Desktop, Claude Code, LM Studio, Codex, …:\n\n";
  out << stdio_document(executable) << "\n\n";
  out << "Claude Code one-liner:\n  claude mcp add --scope user quarry -- " << executable << " serve\n\n";

  // An installed service takes precedence; the record of a running one is consulted only when none
  // is installed. The `installed` flag keeps the two apart for the wording below.
  auto address = TRY(service::installed_http_addr());
  const bool installed = address.has_value();
  if (!address) address = running_http_service(config);
  // Returns before the token is loaded, so asking how to connect creates no token while HTTP is
  // off.
  if (!address) {
    out << "MCP over HTTP: not enabled. Opt in with\n  quarry service install --http\nthen re-run `quarry "
           "connect` "
           "for the URL, token, and JSON.\n";
    return {};
  }
  // `serve` gets its token from the same function, so whichever command runs first creates it and
  // the other reads the same one.
  const std::string token = TRY(load_or_create_http_token(config));
  const std::string url = "http://" + *address + std::string(mcp::kMcpPath);
  if (installed) {
    out << "MCP over HTTP — served persistently at " << url << ":\n";
    out << "(check it is running: quarry service status)\n\n";
  } else {
    out << "MCP over HTTP — running now at " << url << ":\n\n";
  }
  out << http_document(url, token) << "\n\n";
  // The tailnet address leads to the same server, so its document carries the same token and
  // differs only in the URL.
  if (auto tailnet = tailnet::mcp_url_for(*address)) {
    out << "MCP over your tailnet — for phones and other tailnet devices:\n\n"
        << http_document(*tailnet, token) << "\n\n";
  } else {
    out << "For access beyond this machine, front the loopback server with a private proxy (e.g. `tailscale "
           "serve "
           "--bg --https=8443 http://"
        << *address
        << "`), then re-run `quarry connect` — the tailnet URL will be detected and printed as "
           "ready-to-paste "
           "JSON.\n\n";
  }
  out << "bearer token: " << token << "\n";
  return {};
}

}  // namespace quarry::cli
