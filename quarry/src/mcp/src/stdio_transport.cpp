#include "quarry/mcp/stdio_transport.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

#include "common/utf8.h"
#include "quarry/core/text.h"
#include "quarry/mcp/rpc.h"

namespace quarry::mcp {
namespace {

Result<void> write_line(std::ostream& out, const nlohmann::json& reply) {
  out << to_text(reply) << '\n';
  out.flush();
  if (!out) return common::fail(Error("could not write to stdout"));
  return {};
}

}  // namespace

Result<void> serve_lines(McpServer& server, std::istream& in, std::ostream& out) {
  std::string line;
  while (true) {
    errno = 0;
    if (!std::getline(in, line)) {
      if (in.eof() && !in.bad()) return {};
      std::string cause = errno != 0 ? std::strerror(errno) : "the input stream failed";
      return common::fail(Error(cause).context("could not read stdin"));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!common::is_valid_utf8(line)) {
      return common::fail(Error("stream did not contain valid UTF-8").context("could not read stdin"));
    }
    if (text::trim(line).empty()) continue;

    auto message = parse_message(line);
    if (!message.ok()) {
      TRY_VOID(write_line(out, parse_error_reply(message.error())));
      continue;
    }
    if (auto reply = server.handle(*message)) TRY_VOID(write_line(out, *reply));
  }
}

Result<void> serve_stdio(McpServer& server) {
  // A client that goes away must end the transport with a write error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  return serve_lines(server, std::cin, std::cout);
}

}  // namespace quarry::mcp
