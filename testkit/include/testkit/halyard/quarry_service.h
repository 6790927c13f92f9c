#pragma once
// The built quarry serving its MCP service over HTTP for a test's temporary home: "serve",
// "--http" on a free loopback port, its address taken from the record quarry writes and its
// bearer token from quarry's token file. Index the home first ("quarry scan"); the service stops
// when the value goes.

#include <filesystem>
#include <optional>
#include <string>

#include "testkit/child_process.h"

namespace testkit {

class QuarryService {
 public:
  // Starts `quarryBinary` with $HOME at `home` and waits up to 10 s for its address and token.
  QuarryService(const std::filesystem::path& quarryBinary, const std::filesystem::path& home);

  // Why the service is not usable; nothing once it answers with a token.
  const std::optional<std::string>& failure() const { return failure_; }
  // "http://127.0.0.1:<port>/mcp"
  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }
  std::string log() const { return serve_.log(); }

 private:
  ChildProcess serve_;
  std::optional<std::string> failure_;
  std::string url_;
  std::string token_;
};

}  // namespace testkit
