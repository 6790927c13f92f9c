/*
 * Starts a quarry server on a free loopback port and waits for the files in which it records its
 * address and token. On a failure the constructor does not throw but leaves a message in failure_.
 */
#include "testkit/halyard/quarry_service.h"

#include <cctype>
#include <chrono>
#include <fstream>
#include <thread>

#include "testkit/temp_dir.h"

namespace testkit {

namespace fs = std::filesystem;

QuarryService::QuarryService(const fs::path& quarryBinary, const fs::path& home)
    : serve_(quarryBinary, {"serve", "--http", "127.0.0.1:0"}, {"QUARRY_LOG="}, home / "serve.log") {
  const fs::path record = home / ".local/share/quarry/serve-http";
  // Polls for up to 1000 × 10 ms, about ten seconds.
  for (int i = 0; i < 1000 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!fs::exists(record)) {
    failure_ = "quarry wrote no address: " + serve_.log();
    return;
  }
  std::string address;
  // Extraction stops at whitespace, so a trailing newline stays out of the URL.
  std::ifstream(record) >> address;
  url_ = "http://" + address + "/mcp";
  token_ = read_file(home / ".local/share/quarry/http-token");
  while (!token_.empty() && std::isspace(static_cast<unsigned char>(token_.back()))) token_.pop_back();
  if (token_.empty()) failure_ = "quarry wrote no token";
}

}  // namespace testkit
