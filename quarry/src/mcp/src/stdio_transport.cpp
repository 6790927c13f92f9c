#include "quarry/mcp/stdio_transport.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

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

Result<void> serve_lines(McpServer& server, std::istream& in, std::ostream& out, size_t line_limit) {
  // One buffer for the whole session: a line longer than the limit is never held, only
  // skipped up to its end.
  std::vector<char> buffer(line_limit + 1);
  while (true) {
    errno = 0;
    in.getline(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto taken = static_cast<size_t>(in.gcount());
    if (in.bad() || (in.fail() && in.eof() && taken == 0)) {
      if (in.eof() && !in.bad()) return {};
      std::string cause = errno != 0 ? std::strerror(errno) : "the input stream failed";
      return common::fail(Error(cause).context("could not read stdin"));
    }
    if (in.fail()) {
      in.clear();
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
      TRY_VOID(write_line(out, rpc_error(nullptr, kInvalidRequest,
                                         "message too large: a line may hold at most " + std::to_string(line_limit) +
                                             " bytes")));
      continue;
    }
    std::string_view line(buffer.data(), in.eof() ? taken : taken - 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // One bad line is the client's mistake in one message, as a bad HTTP body is: it gets a
    // parse error and the session goes on.
    if (!common::is_valid_utf8(line)) {
      TRY_VOID(write_line(out, parse_error_reply("stream did not contain valid UTF-8")));
      continue;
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
